# Serial-link benchmark on a pseudo-terminal: prints figures, never fails on them.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/link_bench.cpp)
  add_executable(link_bench ${CMAKE_CURRENT_LIST_DIR}/link_bench.cpp)
  target_link_libraries(link_bench PRIVATE pjplatform util)
  target_include_directories(link_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/common ${PROJECT_SOURCE_DIR}/tests/platform)
endif()
