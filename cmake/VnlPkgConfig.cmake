# vnl_pkg_check_modules(<prefix> <module>): pkg_check_modules(<prefix>
# REQUIRED IMPORTED_TARGET <module>) whose target PkgConfig::<prefix> is the
# same at every configure.
#
# Why: a package whose cflags carry "-isystem DIR" (libzmq's does, for
# mit-krb5) gets DIR among the target's include directories on the first
# configure of a build tree, but among its compile options on every later
# one: FindPkgConfig moves it only in its uncached copy of the flags, and a
# later configure takes the cached ones. Every compile command that uses the
# target then changes between the first and the second configure, and Ninja
# rebuilds everything. Here the target's include directories and compile
# options are made again from the cached full cflags, split one way: every
# -I and -isystem directory is an include directory (a system one, as an
# imported target's are), everything else a compile option.
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)

function(vnl_pkg_check_modules prefix module)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${module})
  set(directories)
  set(options)
  set(next_is_directory FALSE)
  foreach(flag IN LISTS ${prefix}_CFLAGS)
    if(next_is_directory)
      list(APPEND directories "${flag}")
      set(next_is_directory FALSE)
    elseif(flag STREQUAL "-isystem" OR flag STREQUAL "-I")
      set(next_is_directory TRUE)
    elseif(flag MATCHES "^-isystem(.+)$" OR flag MATCHES "^-I(.+)$")
      list(APPEND directories "${CMAKE_MATCH_1}")
    else()
      list(APPEND options "${flag}")
    endif()
  endforeach()
  set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${directories}")
  set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_COMPILE_OPTIONS "${options}")
endfunction()
