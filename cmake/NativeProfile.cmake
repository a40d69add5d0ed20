# The "native" host profile: the build host's own conventions. Included by
# HostProfile.cmake, which sets the values every profile shares.
#
# The system path is what the dynamic linker searches: the directories named
# in /etc/ld.so.conf and in the files it includes, read now, at configure
# time, followed by /lib and /usr/lib. When a sysroot is set the files are
# read under it, and the directories are kept as the target sees them.

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  message(FATAL_ERROR "The native host profile knows the conventions of Linux only, "
                      "not of ${CMAKE_SYSTEM_NAME}; use VEMI_HOST_PROFILE=reference.")
endif()

set(QX_MODULE_EXT ".so")
set(QX_LIBPREFIX "lib")
set(QX_MODULE_PATH_VAR "LD_LIBRARY_PATH")

# Appends the directories named by the ld.so.conf-style file `conf` to the list
# variable `dirs_var`, following its "include" lines. `seen_var` holds the files
# already read, so that a file including itself or an earlier one ends.
function(vemi_read_ld_so_conf conf dirs_var seen_var)
  set(dirs ${${dirs_var}})
  set(seen ${${seen_var}})
  if(NOT EXISTS "${CMAKE_SYSROOT}${conf}" OR IS_DIRECTORY "${CMAKE_SYSROOT}${conf}")
    return()
  endif()
  list(FIND seen "${conf}" at)
  if(NOT at EQUAL -1)
    return()
  endif()
  list(APPEND seen "${conf}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SYSROOT}${conf}")

  file(STRINGS "${CMAKE_SYSROOT}${conf}" lines)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    if(line MATCHES "^include[ \t]+(.+)$")
      # Each word is a glob pattern; a relative one is taken from /etc.
      string(REGEX REPLACE "[ \t]+" ";" patterns "${CMAKE_MATCH_1}")
      foreach(pattern IN LISTS patterns)
        if(NOT IS_ABSOLUTE "${pattern}")
          set(pattern "/etc/${pattern}")
        endif()
        file(GLOB included LIST_DIRECTORIES false "${CMAKE_SYSROOT}${pattern}")
        list(SORT included)
        foreach(file IN LISTS included)
          if(CMAKE_SYSROOT)
            string(LENGTH "${CMAKE_SYSROOT}" root_length)
            string(SUBSTRING "${file}" ${root_length} -1 file)
          endif()
          vemi_read_ld_so_conf("${file}" dirs seen)
        endforeach()
      endforeach()
    elseif(line MATCHES "^hwcap[ \t]")
      # Capability subdirectories: no search directory of their own.
    else()
      # Directories, separated by blanks, ':' or ','.
      string(REGEX REPLACE "[ \t:,]+" ";" words "${line}")
      foreach(dir IN LISTS words)
        if(dir MATCHES "^/")
          string(REGEX REPLACE "(.)/+$" "\\1" dir "${dir}")
          list(APPEND dirs "${dir}")
        endif()
      endforeach()
    endif()
  endforeach()
  set(${dirs_var} "${dirs}" PARENT_SCOPE)
  set(${seen_var} "${seen}" PARENT_SCOPE)
endfunction()

set(vemi_ld_dirs "")
set(vemi_ld_seen "")
vemi_read_ld_so_conf("/etc/ld.so.conf" vemi_ld_dirs vemi_ld_seen)
list(APPEND vemi_ld_dirs /lib /usr/lib)
list(REMOVE_DUPLICATES vemi_ld_dirs)
string(JOIN ":" QX_SYS_SEARCH_PATH ${vemi_ld_dirs})
unset(vemi_ld_dirs)
unset(vemi_ld_seen)
