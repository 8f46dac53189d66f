# Warnings for our own code. Server headers are SYSTEM includes, so they do
# not trip -Werror.
function(zeb_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
