# Libraries declared without widgets.
#
# vardel_widget_free(<target>...)
#   Declares libraries that must stay below the widgets: once the whole project is configured, each
#   one's link closure (its own LINK_LIBRARIES, then INTERFACE_LINK_LIBRARIES and LINK_LIBRARIES of
#   every target it reaches, link-only entries included) is walked, and the configure fails, naming
#   the path, when it reaches Qt's widgets or multimedia (VARDEL_WIDGET_LIBRARIES). A window's model
#   that needs a widget goes to its area's views/ library instead.
#
# vardel_library(... WIDGET_FREE) declares its library so. The check is its own file, so that a
# small project can run it alone (cmake/tests/widget_free/).

set(VARDEL_WIDGET_LIBRARIES Qt6::Widgets Qt6::Multimedia Qt6::MultimediaWidgets Qt::Widgets Qt::Multimedia
  Qt::MultimediaWidgets)

function(vardel_widget_free)
  set_property(GLOBAL APPEND PROPERTY VARDEL_WIDGET_FREE_TARGETS ${ARGN})
endfunction()

# The first path from `target` to a widget library, as "a -> b -> Qt6::Widgets", or empty.
function(_vardel_widget_path target out)
  set(seen ${target})
  set(queue ${target})
  # The path to each target reached, kept in a variable named after its place in `seen`.
  set(path_0 "${target}")
  set(found "")
  while(queue)
    list(POP_FRONT queue current)
    list(FIND seen ${current} index)
    set(path "${path_${index}}")
    set(links "")
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(values ${current} ${property})
      if(values)
        list(APPEND links ${values})
      endif()
    endforeach()
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      list(APPEND links ${aliased})
    endif()
    foreach(item IN LISTS links)
      # A static library's private links reach its users as $<LINK_ONLY:...>: they are linked too.
      if(item MATCHES "^\\$<LINK_ONLY:([^$<>]+)>$")
        set(item ${CMAKE_MATCH_1})
      endif()
      if(item MATCHES "\\$<")
        continue()
      endif()
      if(item IN_LIST VARDEL_WIDGET_LIBRARIES)
        set(found "${path} -> ${item}")
        break()
      endif()
      if(NOT TARGET "${item}" OR item IN_LIST seen)
        continue()
      endif()
      list(LENGTH seen index)
      list(APPEND seen ${item})
      set(path_${index} "${path} -> ${item}")
      list(APPEND queue ${item})
    endforeach()
    if(found)
      break()
    endif()
  endwhile()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(_vardel_check_widget_free)
  get_property(targets GLOBAL PROPERTY VARDEL_WIDGET_FREE_TARGETS)
  list(REMOVE_DUPLICATES targets)
  set(failures "")
  foreach(target IN LISTS targets)
    if(NOT TARGET ${target})
      continue()
    endif()
    _vardel_widget_path(${target} path)
    if(path)
      string(APPEND failures "\n  ${path}")
    endif()
  endforeach()
  if(failures)
    message(FATAL_ERROR "Libraries declared without widgets link widgets:${failures}\n"
      "Move the code that needs them to the area's views/ library.")
  endif()
endfunction()

get_property(_vardel_widget_free_deferred GLOBAL PROPERTY VARDEL_WIDGET_FREE_DEFERRED)
if(NOT _vardel_widget_free_deferred)
  set_property(GLOBAL PROPERTY VARDEL_WIDGET_FREE_DEFERRED TRUE)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _vardel_check_widget_free)
endif()
