# Warnings for our own code: every target of the project calls zelk_warnings(target).
function(zelk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
