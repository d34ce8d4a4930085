# Layering check, run by CTest (cmake -P): fails when a library reaches into
# another library's private sources, or when a library that must stand below
# the engine links it after all.
#
#   cmake -DQZ_SOURCE_DIR=<repo> -DQZ_LINK_CLOSURES=<target=dep,dep|...>
#         -DQZ_ENGINE_FREE=<target,target> -P check_layering.cmake
#
# QZ_LINK_CLOSURES is computed by qz_layering_test() in layering.cmake at
# configure time: every library target with everything it links, directly
# or through others.
cmake_minimum_required(VERSION 3.26)

set(problems "")

# 1. Includes: public headers are reached through targets (<lib>/include),
#    so no source names a relative parent directory or a src/ folder.
file(GLOB_RECURSE sources LIST_DIRECTORIES false
  "${QZ_SOURCE_DIR}/crypto/*.cpp" "${QZ_SOURCE_DIR}/crypto/*.hpp"
  "${QZ_SOURCE_DIR}/crypto/*.h" "${QZ_SOURCE_DIR}/crypto/*.inc"
  "${QZ_SOURCE_DIR}/_native/*.cpp" "${QZ_SOURCE_DIR}/_native/*.hpp"
  "${QZ_SOURCE_DIR}/bench/*.cpp" "${QZ_SOURCE_DIR}/bench/*.hpp")
foreach(f IN LISTS sources)
  file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS lines)
    if(line MATCHES "[\"<]([^\">]*)[\">]")
      set(path "${CMAKE_MATCH_1}")
      if(path MATCHES "(^|/)\\.\\./" OR path MATCHES "(^|/)src/")
        file(RELATIVE_PATH rel "${QZ_SOURCE_DIR}" "${f}")
        string(APPEND problems "  ${rel}: #include \"${path}\" reaches outside the public headers\n")
      endif()
    endif()
  endforeach()
endforeach()

# 2. Build files: no target adds another library's src/ to its include path.
file(GLOB_RECURSE build_files LIST_DIRECTORIES false
  "${QZ_SOURCE_DIR}/crypto/*CMakeLists.txt" "${QZ_SOURCE_DIR}/_native/CMakeLists.txt"
  "${QZ_SOURCE_DIR}/bench/CMakeLists.txt" "${QZ_SOURCE_DIR}/CMakeLists.txt")
foreach(f IN LISTS build_files)
  file(STRINGS "${f}" lines REGEX "qz-[A-Za-z0-9_-]+/src")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH rel "${QZ_SOURCE_DIR}" "${f}")
    string(STRIP "${line}" line)
    string(APPEND problems "  ${rel}: names another library's src/: ${line}\n")
  endforeach()
endforeach()

# 3. Links: the engine-free libraries link no qz_core, not even indirectly.
string(REPLACE "|" ";" closures "${QZ_LINK_CLOSURES}")
string(REPLACE "," ";" engine_free "${QZ_ENGINE_FREE}")
foreach(target IN LISTS engine_free)
  set(found FALSE)
  foreach(entry IN LISTS closures)
    if(entry MATCHES "^${target}=(.*)$")
      set(found TRUE)
      string(REPLACE "," ";" deps "${CMAKE_MATCH_1}")
      if("qz_core" IN_LIST deps)
        string(APPEND problems "  ${target} links qz_core (links: ${CMAKE_MATCH_1})\n")
      endif()
    endif()
  endforeach()
  if(NOT found)
    string(APPEND problems "  ${target}: no such library target to check\n")
  endif()
endforeach()

if(problems)
  message(FATAL_ERROR "layering check failed:\n${problems}")
endif()
message(STATUS "layering check passed")
