# Strict warnings for our own targets. JUCE and other third-party headers come in as
# system includes, so they do not trip these.
function(kolvex_strict_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
        -Wcast-align -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
    if(KOLVEX_WERROR AND NOT KOLVEX_SANITIZE)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
