# Run by `cmake --install`: writes the systemd unit for the prefix being
# installed to and installs it into <prefix>/lib/systemd/system.
#
# Given: MORVANE_UNIT_TEMPLATE, MORVANE_UNIT_STAGING (a directory of the
# build tree), MORVANE_INSTALL_BINDIR (relative to the prefix, or absolute),
# MORVANE_SERVICE_USER; CMAKE_INSTALL_PREFIX as the install sets it.

# A relative prefix (`--prefix rel`) is taken by the install against the
# directory it runs in, and so is the program's path here, with '.' and '..'
# folded away as the install folds them: the service manager starts only a
# program named by its absolute path, and this is where the program went.
if(IS_ABSOLUTE "${MORVANE_INSTALL_BINDIR}")
  set(_program "${MORVANE_INSTALL_BINDIR}/morvane-client")
else()
  set(_program "${CMAKE_INSTALL_PREFIX}/${MORVANE_INSTALL_BINDIR}/morvane-client")
endif()
get_filename_component(_program "${_program}" ABSOLUTE)
get_filename_component(_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)

# The program as the first word of ExecStart: '%' starts a specifier
# there, so it is doubled, and a path with a space is quoted ('$' is taken
# as it is in the first word). The service manager refuses a program path
# with quotes, backslashes or control characters, so such a prefix cannot
# have a working unit.
if(_program MATCHES "[\"'\\\n\r\t]")
  message(FATAL_ERROR "The service unit cannot start '${_program}': the service manager refuses a program path "
                      "with quotes, backslashes or control characters")
endif()
string(REPLACE "%" "%%" MORVANE_CLIENT_EXEC "${_program}")
if(MORVANE_CLIENT_EXEC MATCHES " ")
  set(MORVANE_CLIENT_EXEC "\"${MORVANE_CLIENT_EXEC}\"")
endif()

# Staged per destination, so that installs to different prefixes from one
# build tree at the same time do not write one file.
string(MD5 _key "$ENV{DESTDIR}|${_prefix}")
set(_staged "${MORVANE_UNIT_STAGING}/${_key}/morvane-client.service")
configure_file("${MORVANE_UNIT_TEMPLATE}" "${_staged}" @ONLY)
file(INSTALL DESTINATION "${_prefix}/lib/systemd/system" TYPE FILE FILES "${_staged}")
