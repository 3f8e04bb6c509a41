# Qt application glue: title, error box, tooltip timing, exception guard.
if(PJ_WITH_GUI)
  add_library(pjappglue STATIC
    ${CMAKE_CURRENT_LIST_DIR}/app_glue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/app_glue.h)
  target_include_directories(pjappglue PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(pjappglue PUBLIC Qt6::Widgets)
endif()
