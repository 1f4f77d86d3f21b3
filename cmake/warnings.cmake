# Warnings for the project's own targets; third-party code is built without them.
function(vessly_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation and warns
    # falsely at -O2.
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
  if(VESSLY_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
