if(QELVO_SANITIZE AND QELVO_TSAN)
  message(FATAL_ERROR "QELVO_SANITIZE and QELVO_TSAN cannot be combined")
endif()
if(QELVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QELVO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# qelvo_add_test_dir(<dir> <target> [PROCESS_PER_TEST] LIBS ...): one GoogleTest program from every .cpp in
# <dir>. PROCESS_PER_TEST: run whole, the program runs each test in a new process of its own (for a subject
# that keeps state for the whole process by design, as ctest runs it).
function(qelvo_add_test_dir dir target)
  cmake_parse_arguments(ARG "PROCESS_PER_TEST" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${target} ${srcs})
  if(ARG_PROCESS_PER_TEST)
    set(main qelvo_process_per_test_main)
  else()
    set(main GTest::gtest_main)
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock ${main} Threads::Threads)
  qelvo_test_program(${target})
endfunction()

# qelvo_test_program(<target> [ENVIRONMENT "NAME=value"]): a GoogleTest program run by ctest, one test per
# process. It links qelvo_test_process, so that it passes just as well run whole or repeated, from any
# folder: QELVO_BUILD_DIR and QELVO_SOURCE_DIR default to this build's folders, and the environment is
# put back after each test.
function(qelvo_test_program target)
  cmake_parse_arguments(ARG "" "ENVIRONMENT" "" ${ARGN})
  target_link_libraries(${target} PRIVATE qelvo_test_process)
  set(props TIMEOUT 300)
  if(ARG_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${target} WORKING_DIRECTORY ${CMAKE_BINARY_DIR} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

if(QELVO_FUZZ)
  # Coverage for the code that the fuzz targets reach.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# qelvo_add_fuzz_dir(<dir> LIBS ...): one libFuzzer program from every *_fuzz.cpp in <dir>, built with clang
# (see scripts/fuzz-smoke.sh, which runs each one with the seeds of <dir>/seeds/<program>). The helpers of
# libclient/fuzz (the HSM played in process, scratch folders) are reachable from every target.
function(qelvo_add_fuzz_dir dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*_fuzz.cpp)
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/libclient/fuzz)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  endforeach()
endfunction()
