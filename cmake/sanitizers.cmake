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

# qelvo_add_test_dir(<dir> <target> LIBS ...): one GoogleTest program from every .cpp in <dir>.
function(qelvo_add_test_dir dir target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # Each property value must be a single list element: gtest_discover_tests splits a value at ";", so
  # the two variables go through two properties.
  gtest_discover_tests(${target} WORKING_DIRECTORY ${CMAKE_BINARY_DIR} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300
                                  ENVIRONMENT "QELVO_BUILD_DIR=${CMAKE_BINARY_DIR}"
                                  ENVIRONMENT_MODIFICATION "QELVO_SOURCE_DIR=set:${CMAKE_SOURCE_DIR}")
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
