# Builds the Debian package from a built tree into WORK_DIR and checks that it holds
# exactly the program, the publisher's check, its fetch module, its desktop entry, metainfo, icons, manual
# page, copyright and changelog, with the right modes and owners; that the icons are the committed ones at
# their sizes; that the compressed files carry no time stamp; and that the control
# fields and the changelog agree with the version.
#
#   cmake -DCPACK=... -DCPACK_CONFIG=... -DWORK_DIR=... -DAPP_ID=... -DSOURCE_DIR=...
#         -DICON_SIZES="16;24;..." -DVERSION=... -DPKGLIBDIR=lib/... -P check-deb.cmake

foreach(var CPACK CPACK_CONFIG WORK_DIR APP_ID SOURCE_DIR ICON_SIZES VERSION PKGLIBDIR)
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
  "-rwxr-xr-x root/root ./usr/games/tarnwhistle"
  "-rwxr-xr-x root/root ./usr/games/tarnwhistle-check"
  "-rw-r--r-- root/root ./usr/${PKGLIBDIR}/fetch.so"
  "-rw-r--r-- root/root ./usr/share/applications/${APP_ID}.desktop"
  "-rw-r--r-- root/root ./usr/share/metainfo/${APP_ID}.metainfo.xml"
  "-rw-r--r-- root/root ./usr/share/man/man6/tarnwhistle.6.gz"
  "-rw-r--r-- root/root ./usr/share/man/man6/tarnwhistle-check.6.gz"
  "-rw-r--r-- root/root ./usr/share/doc/tarnwhistle/copyright"
  "-rw-r--r-- root/root ./usr/share/doc/tarnwhistle/changelog.gz")
foreach(size IN LISTS ICON_SIZES)
  list(APPEND expected_files "-rw-r--r-- root/root ./usr/share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png")
endforeach()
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
set(root "${WORK_DIR}/root")
foreach(size IN LISTS ICON_SIZES)
  set(icon "${root}/usr/share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png")
  file(SHA256 "${SOURCE_DIR}/assets/icons/Icon-${size}.png" want)
  file(SHA256 "${icon}" got)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "check-deb: the ${size}x${size} icon is not assets/icons/Icon-${size}.png")
  endif()
  # IHDR: width and height, big-endian, at byte 16 of the file.
  file(READ "${icon}" ihdr OFFSET 16 LIMIT 8 HEX)
  math(EXPR want_ihdr "(${size} << 32) | ${size}" OUTPUT_FORMAT HEXADECIMAL)
  string(REGEX REPLACE "^0x" "" want_ihdr "${want_ihdr}")
  string(LENGTH "${want_ihdr}" len)
  math(EXPR pad "16 - ${len}")
  string(REPEAT "0" ${pad} zeros)
  if(NOT ihdr STREQUAL "${zeros}${want_ihdr}")
    message(FATAL_ERROR "check-deb: the ${size}x${size} icon's header says ${ihdr}")
  endif()
  file(READ "${icon}" bytes HEX)
  if(bytes MATCHES "74775064")  # "twPd", the compiled-in icon's padding chunk
    message(FATAL_ERROR "check-deb: the ${size}x${size} icon carries the padding chunk")
  endif()
endforeach()
file(STRINGS "${root}/usr/share/applications/${APP_ID}.desktop" exec REGEX "^Exec=")
if(NOT exec STREQUAL "Exec=tarnwhistle")
  message(FATAL_ERROR "check-deb: the packaged desktop entry runs '${exec}'")
endif()

# A gzip header names the file and its time unless gzip ran with -n; either would make
# the package depend on when and where it was built.
foreach(gz usr/share/man/man6/tarnwhistle.6.gz usr/share/man/man6/tarnwhistle-check.6.gz
           usr/share/doc/tarnwhistle/changelog.gz)
  file(READ "${root}/${gz}" header LIMIT 8 HEX)
  if(NOT header MATCHES "^1f8b0800")
    message(FATAL_ERROR "check-deb: ${gz} has a name in its gzip header (${header})")
  endif()
  if(NOT header MATCHES "00000000$")
    message(FATAL_ERROR "check-deb: ${gz} has a time stamp in its gzip header (${header})")
  endif()
endforeach()
run(gzip -dc "${root}/usr/share/doc/tarnwhistle/changelog.gz")
string(REGEX MATCH "^tarnwhistle \\(([^)]+)\\)" first "${out}")
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "check-deb: the changelog's latest entry is '${first}', the package is ${VERSION}")
endif()

# ---- the control fields ------------------------------------------------------------
foreach(field Package Version Section Maintainer Depends Description)
  run(dpkg-deb -f "${debs}" ${field})
  string(STRIP "${out}" value)
  set(control_${field} "${value}")
endforeach()
if(NOT control_Package STREQUAL "tarnwhistle")
  message(FATAL_ERROR "check-deb: Package is '${control_Package}'")
endif()
if(NOT control_Version STREQUAL VERSION)
  message(FATAL_ERROR "check-deb: Version is '${control_Version}', the project is ${VERSION}")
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
# libsystemd0 comes with the accessibility bridge's sd-bus, libcurl4 with the fetch module.
foreach(lib libc6 libsystemd0 libcurl)
  if(NOT control_Depends MATCHES "${lib}")
    message(FATAL_ERROR "check-deb: Depends '${control_Depends}' does not name ${lib}")
  endif()
endforeach()
message(STATUS "check-deb: ${debs} holds exactly the expected files")
