# `cmake --install` of the provider registers it with the dispatcher: installs the provider's folder into a
# scratch DESTDIR twice (a second provider's section in between must stay) and reads the registration file.
# cmake -DBUILD=<provider's build folder> -DWORK=<scratch folder> -P check_install.cmake
file(REMOVE_RECURSE ${WORK})
set(ENV{DESTDIR} ${WORK})
set(registry ${WORK}/etc/ZuberaNetworks/csp-providers.ini)
execute_process(COMMAND ${CMAKE_COMMAND} -DCMAKE_INSTALL_PREFIX=/opt/qelvo -P ${BUILD}/cmake_install.cmake
                OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed")
endif()
file(APPEND ${registry} "[Other Provider]\ntype=24\npath=/opt/other/libother.so\n")
execute_process(COMMAND ${CMAKE_COMMAND} -DCMAKE_INSTALL_PREFIX=/opt/qelvo2 -P ${BUILD}/cmake_install.cmake
                OUTPUT_QUIET RESULT_VARIABLE rc)
file(READ ${registry} text)
set(expected "[Other Provider]\ntype=24\npath=/opt/other/libother.so\n[Zubera HSM Cryptographic Provider]\ntype=1\npath=/opt/qelvo2/lib/libqelvocsp.so\n")
string(REGEX REPLACE "/lib[^/]*/libqelvocsp" "/lib/libqelvocsp" text "${text}")
if(NOT text STREQUAL expected)
  message(FATAL_ERROR "registration file:\n${text}\nexpected:\n${expected}")
endif()
if(NOT EXISTS ${WORK}/opt/qelvo2)
  message(FATAL_ERROR "the provider was not installed")
endif()
file(REMOVE_RECURSE ${WORK})
