# Checks that the #include "..." lines of the component's product files run one way only:
# platform <- outside <- foundation <- pipeline <- play control <- database / live / transfer
# <- streamer and factory, and that frame/'s streamer header is included by the streamer and
# the factory alone. Tests and test tools are not read. Fails naming each file, line and arrow.
#
#   cmake -DSOURCE_DIR=<checkout> -P cmake/check_include_arrows.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_include_arrows: pass -DSOURCE_DIR=<checkout>")
endif()

# --- The parts ------------------------------------------------------------------------------
# Each part is a name and the paths it holds (regular expressions on the path from the
# checkout's root), as its CMake target holds them (the play control is ZelPlayControl). A file belongs to the first part whose expression matches it; a path that
# matches none is outside the table, and including it is an arrow of its own to be allowed.
set(ZEL_PARTS
  interface      "^frame/zel_media_streamer_api\\.h$"
  streamerHeader "^frame/zel_media_streamer\\.h$"
  factory        "^frame/factory\\.cpp$"
  playControl    "^(frame/(play_control|slot_failure)\\.(h|cpp)|playcontrol/.*)$"
  streamer       "^frame/.*"
  pipeline       "^pipeline/.*"
  database       "^database/.*"
  live           "^live/.*"
  transfer       "^transfer/.*"
  foundation     "^foundation/.*"
  outside        "^outside/.*"
  platform       "^platform/.*"
  client         "^(include/)?zel/.*")

# --- The allowed arrows ---------------------------------------------------------------------
# Part: the parts its files may include (its own part is always allowed). The client header
# (interface) is the records and slots every part hands on. The foundation's store result
# check reads the store library's interface, so foundation stands on outside.
# What a client includes (include/, included as "zel/...") stands alone, below everything.
set(ZEL_ALLOWED_client)
set(ZEL_ALLOWED_platform client)
set(ZEL_ALLOWED_outside platform client)
set(ZEL_ALLOWED_foundation outside platform)
set(ZEL_ALLOWED_interface outside foundation platform client)
set(ZEL_ALLOWED_pipeline interface outside foundation platform)
set(ZEL_ALLOWED_playControl pipeline interface outside foundation platform)
set(ZEL_ALLOWED_database playControl pipeline interface outside foundation platform)
set(ZEL_ALLOWED_live playControl pipeline interface outside foundation platform)
# The transfer reads the sample table and hands its batches on through record delivery.
set(ZEL_ALLOWED_transfer database playControl pipeline interface outside foundation platform)
set(ZEL_TOP database live transfer playControl pipeline interface outside foundation platform)
set(ZEL_ALLOWED_streamer streamerHeader ${ZEL_TOP})
set(ZEL_ALLOWED_streamerHeader streamer ${ZEL_TOP})
set(ZEL_ALLOWED_factory streamerHeader streamer ${ZEL_TOP})

# --- What is read ---------------------------------------------------------------------------
set(ZEL_PRODUCT_FOLDERS frame pipeline database live transfer playcontrol
                        foundation outside platform include)
# Tests, their support and the test programs are not product files.
set(ZEL_NOT_PRODUCT
  "_test\\.(h|cpp)$"
  "_test_support\\.(h|cpp)$"
  "(^|/)test_[^/]*$"
  "^live/live_test_recorder\\.cpp$")

function(zel_part_of path result)
  set(part "")
  list(LENGTH ZEL_PARTS count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET ZEL_PARTS ${i} name)
    list(GET ZEL_PARTS ${j} expression)
    if(path MATCHES "${expression}")
      set(part ${name})
      break()
    endif()
  endforeach()
  set(${result} "${part}" PARENT_SCOPE)
endfunction()

set(files)
foreach(folder IN LISTS ZEL_PRODUCT_FOLDERS)
  file(GLOB_RECURSE found RELATIVE ${SOURCE_DIR}
       ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp)
  list(APPEND files ${found})
endforeach()
list(SORT files)

set(violations 0)
set(checked 0)
foreach(file IN LISTS files)
  set(skip FALSE)
  foreach(pattern IN LISTS ZEL_NOT_PRODUCT)
    if(file MATCHES "${pattern}")
      set(skip TRUE)
    endif()
  endforeach()
  if(skip)
    continue()
  endif()
  zel_part_of(${file} from)
  math(EXPR checked "${checked} + 1")
  # One list entry per line, empty lines kept, so that the entry's index is the line number;
  # the characters that CMake lists treat specially are taken out first.
  file(READ ${SOURCE_DIR}/${file} text)
  string(REPLACE "\\" "/" text "${text}")
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "[" "(" text "${text}")
  string(REPLACE "]" ")" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      continue()
    endif()
    set(included ${CMAKE_MATCH_1})
    zel_part_of(${included} to)
    if(to STREQUAL from)
      continue()
    endif()
    if(to STREQUAL "")
      set(arrow "${from} -> ${included} (in no part of the table)")
    else()
      set(arrow "${from} -> ${to}")
      if(to IN_LIST ZEL_ALLOWED_${from})
        continue()
      endif()
    endif()
    message("${file}:${number}: #include \"${included}\": ${arrow} is not an allowed arrow")
    math(EXPR violations "${violations} + 1")
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "check_include_arrows: no product file found under ${SOURCE_DIR}")
endif()
if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include arrows run against the parts' order "
                      "(${checked} files read)")
endif()
message(STATUS "include arrows: ${checked} files read, every arrow runs one way")
