# Each shared library exports exactly the interface its headers declare: the version script that
# keeps everything else local is written from those headers at configure time, and one test
# compares every library's dynamic symbols with the same declarations.

include(${CMAKE_CURRENT_LIST_DIR}/zel_export_scan.cmake)

# zel_export_interface(TARGET name HEADERS header...): links TARGET with a version script that
# makes global the C functions the headers declare and nothing else (neither our own internal
# names nor the standard library's instantiations and unique objects), and enters TARGET into
# the export test.
function(zel_export_interface)
  cmake_parse_arguments(E "" "TARGET" "HEADERS" ${ARGN})
  zel_scan_exports(names ${E_HEADERS})
  set(script "/* Written by cmake/ZelExports.cmake from the library's headers. */\n{\n  global:\n")
  foreach(name IN LISTS names)
    string(APPEND script "    ${name};\n")
  endforeach()
  string(APPEND script "  local:\n    *;\n};\n")
  set(map ${CMAKE_BINARY_DIR}/exports/lib${E_TARGET}.map)
  file(CONFIGURE OUTPUT ${map} CONTENT "${script}" @ONLY)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${E_HEADERS})
  target_link_options(${E_TARGET} PRIVATE -Wl,--version-script=${map})
  set_property(TARGET ${E_TARGET} APPEND PROPERTY LINK_DEPENDS ${map})
  set_property(GLOBAL APPEND PROPERTY ZEL_EXPORT_TARGETS ${E_TARGET})
  set_property(TARGET ${E_TARGET} PROPERTY ZEL_EXPORT_HEADERS ${E_HEADERS})
endfunction()

# zel_add_export_test(): the one test over every library entered above (call it once, after
# they are all declared).
function(zel_add_export_test)
  get_property(targets GLOBAL PROPERTY ZEL_EXPORT_TARGETS)
  set(manifest "")
  foreach(target IN LISTS targets)
    get_property(headers TARGET ${target} PROPERTY ZEL_EXPORT_HEADERS)
    string(REPLACE ";" "|" headers "${headers}")
    string(APPEND manifest "$<TARGET_FILE:${target}>=${headers}\n")
  endforeach()
  set(file ${CMAKE_BINARY_DIR}/exports/libraries.txt)
  file(GENERATE OUTPUT ${file} CONTENT "${manifest}")
  add_test(NAME SharedLibraries.ExportExactlyTheirDeclaredInterface
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARIES=${file}
            -P ${PROJECT_SOURCE_DIR}/cmake/check_exports.cmake)
endfunction()
