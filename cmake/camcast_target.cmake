# What every target built from camcast's own sources shares, in one place.
#
#   camcast_target(NAME)
#
# gives NAME the warnings (errors where CAMCAST_WERROR is on: make and CI; a
# user's or packager's build with another compiler only warns) and src/ as the
# include root, so that headers are named "common/settings.h", "net/wire.h" and
# so on. Warnings apply to our own code only: never to the compile options of
# the whole directory, which imported targets and other compilers' checks would
# see too.
set(CAMCAST_WARNINGS -Wall -Wextra)
if(CAMCAST_WERROR)
  list(APPEND CAMCAST_WARNINGS -Werror)
endif()

function(camcast_target name)
  target_compile_options(${name} PRIVATE ${CAMCAST_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  set_property(TARGET ${name} PROPERTY CAMCAST_TARGET ON)
endfunction()

# Every library and program of the tree goes through camcast_target(): one that
# does not would be built without the warnings. Called once, at the end of the
# top-level CMakeLists.txt.
function(camcast_check_targets dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_target IN LISTS _targets)
    get_property(_type TARGET ${_target} PROPERTY TYPE)
    get_property(_ours TARGET ${_target} PROPERTY CAMCAST_TARGET)
    if(_type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
       AND NOT _ours)
      file(RELATIVE_PATH _where ${PROJECT_SOURCE_DIR} ${dir})
      message(FATAL_ERROR "${_where}/CMakeLists.txt: target ${_target} is not passed to camcast_target() "
                          "(cmake/camcast_target.cmake), so it would be built without the warnings")
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_subdir IN LISTS _subdirs)
    camcast_check_targets(${_subdir})
  endforeach()
endfunction()
