# Copies the public headers to a folder of their own and compiles the layout
# check with only that folder on the include path, so a header that reaches
# into the engine's sources (even by a relative path) fails here.
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT}/api)
file(GLOB headers ${API}/*.h)
file(COPY ${headers} DESTINATION ${OUT}/api)
execute_process(
    COMMAND ${CXX} -std=c++17 -fsyntax-only -Wall -Wextra -Werror -I ${OUT}/api ${SRC}
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the public headers do not compile on their own")
endif()
