# The reply pane under load, with the real window (GUI builds only; not a test).
if(PJ_WITH_GUI AND TARGET pjconsole_form)
  add_executable(pane_bench ${CMAKE_CURRENT_LIST_DIR}/pane_bench.cpp)
  target_link_libraries(pane_bench PRIVATE pjconsole_form util)
  target_include_directories(pane_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
endif()
