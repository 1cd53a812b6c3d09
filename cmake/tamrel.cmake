# tamrel_module(NAME <name> [DEPS <targets...>])
#
# Every folder of backend/ with code is one static library named tamrel_<name>, built
# from the folder's *.cpp files; its *_test.cpp files form one GoogleTest program
# <name>_test that CTest runs. Include paths start at backend/, so code includes
# "platform/json/writer.hpp" or "internal/logger/logger.hpp".
function(tamrel_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  set(lib tamrel_${M_NAME})
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${TAMREL_BACKEND_DIR})
    target_link_libraries(${lib} PUBLIC ${M_DEPS} fmt::fmt Threads::Threads)
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${TAMREL_BACKEND_DIR})
    target_link_libraries(${lib} INTERFACE ${M_DEPS} fmt::fmt Threads::Threads)
  endif()
  if(tests)
    add_executable(${M_NAME}_test ${tests})
    # Tests run on threads, not on fiber stacks: their frames may be large.
    target_compile_options(${M_NAME}_test PRIVATE ${TAMREL_NO_FRAME_LIMIT})
    target_link_libraries(${M_NAME}_test PRIVATE ${lib} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    add_test(NAME ${M_NAME} COMMAND ${M_NAME}_test WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${M_NAME} PROPERTIES ENVIRONMENT "TAMREL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
endfunction()
