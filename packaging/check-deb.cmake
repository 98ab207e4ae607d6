# Builds the Debian package from a built tree into WORK_DIR and checks that it holds
# exactly the program, its desktop entry and its icon, with the right modes and
# owners, that the icon is the committed one, and that the control fields are filled.
#
#   cmake -DCPACK=... -DCPACK_CONFIG=... -DWORK_DIR=... -DAPP_ID=... -DICON=... -P check-deb.cmake

foreach(var CPACK CPACK_CONFIG WORK_DIR APP_ID ICON)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check-deb: ${var} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "check-deb: '${command}' failed (${rc}):\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# Everything this test writes stays below WORK_DIR, so it can run beside other tests.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
run(${CPACK} --config "${CPACK_CONFIG}" -B "${WORK_DIR}")

file(GLOB debs "${WORK_DIR}/*.deb")
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "check-deb: expected one .deb in ${WORK_DIR}, found ${count}: ${debs}")
endif()

# ---- the file list -----------------------------------------------------------------
set(expected_files
  "-rwxr-xr-x root/root ./usr/bin/tarnwhistle"
  "-rw-r--r-- root/root ./usr/share/applications/${APP_ID}.desktop"
  "-rw-r--r-- root/root ./usr/share/icons/hicolor/512x512/apps/${APP_ID}.png")
set(expected_dirs "")
foreach(entry IN LISTS expected_files)
  string(REGEX REPLACE "^.* " "" path "${entry}")
  get_filename_component(dir "${path}" DIRECTORY)
  while(NOT dir STREQUAL "." AND NOT dir STREQUAL "")
    list(APPEND expected_dirs "${dir}/")
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES expected_dirs)

run(dpkg-deb -c "${debs}")
string(REPLACE "\n" ";" lines "${out}")
set(files "")
set(dirs "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  # -rwxr-xr-x root/root 123456 2026-01-01 12:00 ./usr/bin/tarnwhistle
  if(NOT line MATCHES "^([^ ]+) +([^ ]+) +[0-9]+ +[^ ]+ +[^ ]+ +(.+)$")
    message(FATAL_ERROR "check-deb: cannot read the line '${line}'")
  endif()
  set(mode "${CMAKE_MATCH_1}")
  set(owner "${CMAKE_MATCH_2}")
  set(path "${CMAKE_MATCH_3}")
  if(mode MATCHES "^d")
    list(APPEND dirs "${path}")
  else()
    list(APPEND files "${mode} ${owner} ${path}")
  endif()
endforeach()

foreach(kind files dirs)
  list(SORT ${kind})
  list(SORT expected_${kind})
  if(NOT "${${kind}}" STREQUAL "${expected_${kind}}")
    string(REPLACE ";" "\n  " got "${${kind}}")
    string(REPLACE ";" "\n  " want "${expected_${kind}}")
    message(FATAL_ERROR "check-deb: the package's ${kind} differ.\ngot:\n  ${got}\nexpected:\n  ${want}")
  endif()
endforeach()

# ---- the contents that matter -------------------------------------------------------
run(dpkg-deb -x "${debs}" "${WORK_DIR}/root")
file(SHA256 "${ICON}" want)
file(SHA256 "${WORK_DIR}/root/usr/share/icons/hicolor/512x512/apps/${APP_ID}.png" got)
if(NOT got STREQUAL want)
  message(FATAL_ERROR "check-deb: the packaged icon is not ${ICON}")
endif()
file(STRINGS "${WORK_DIR}/root/usr/share/applications/${APP_ID}.desktop" exec REGEX "^Exec=")
if(NOT exec STREQUAL "Exec=tarnwhistle")
  message(FATAL_ERROR "check-deb: the packaged desktop entry runs '${exec}'")
endif()

# ---- the control fields ------------------------------------------------------------
foreach(field Package Section Maintainer Depends Description)
  run(dpkg-deb -f "${debs}" ${field})
  string(STRIP "${out}" value)
  set(control_${field} "${value}")
endforeach()
if(NOT control_Package STREQUAL "tarnwhistle")
  message(FATAL_ERROR "check-deb: Package is '${control_Package}'")
endif()
if(NOT control_Section STREQUAL "games")
  message(FATAL_ERROR "check-deb: Section is '${control_Section}'")
endif()
if(control_Maintainer STREQUAL "")
  message(FATAL_ERROR "check-deb: no Maintainer")
endif()
if(control_Description STREQUAL "")
  message(FATAL_ERROR "check-deb: no Description")
endif()
# dpkg-shlibdeps found the shared libraries the program links.
if(NOT control_Depends MATCHES "libc6")
  message(FATAL_ERROR "check-deb: Depends '${control_Depends}' does not name libc6")
endif()
message(STATUS "check-deb: ${debs} holds exactly the expected files")
