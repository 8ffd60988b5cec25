# Debian's JUCE ships module sources. Each module is compiled once, into one of two
# static libraries, instead of once per target that uses it:
#   kolvex_juce_audio: juce_core, juce_audio_basics, juce_audio_formats (no GUI, no display)
#   kolvex_juce_gui:   everything the windowed program needs on top of that
# Both use exactly the same JUCE settings, so code from the two can be linked together.

set(KOLVEX_JUCE_MODULES_DIR "/usr/share/juce/modules" CACHE PATH "JUCE module sources")

set(KOLVEX_JUCE_SETTINGS
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_STANDALONE_APPLICATION=1
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_STRICT_REFCOUNTEDPOINTER=1
    LINUX=1
    $<$<CONFIG:Debug>:DEBUG=1>
    $<$<CONFIG:Debug>:_DEBUG=1>
    $<$<NOT:$<CONFIG:Debug>>:NDEBUG=1>)

pkg_check_modules(KOLVEX_CODECS REQUIRED IMPORTED_TARGET flac vorbis vorbisenc vorbisfile ogg libpng zlib)
pkg_check_modules(KOLVEX_GUI_DEPS REQUIRED IMPORTED_TARGET freetype2 alsa fontconfig)
find_library(KOLVEX_JPEG_LIBRARY jpeg REQUIRED)

function(_kolvex_juce_library target)
    cmake_parse_arguments(ARG "" "" "MODULES;LINK" ${ARGN})
    set(sources "")
    set(available "")
    foreach(module IN LISTS ARG_MODULES)
        list(APPEND sources "${KOLVEX_JUCE_MODULES_DIR}/${module}/${module}.cpp")
        list(APPEND available "JUCE_MODULE_AVAILABLE_${module}=1")
    endforeach()
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} SYSTEM PUBLIC "${KOLVEX_JUCE_MODULES_DIR}")
    target_compile_definitions(${target} PUBLIC ${KOLVEX_JUCE_SETTINGS} ${available})
    target_compile_options(${target} PRIVATE -w)
    target_link_libraries(${target} PUBLIC ${ARG_LINK})
endfunction()

_kolvex_juce_library(kolvex_juce_audio
    MODULES juce_core juce_audio_basics juce_audio_formats
    LINK PkgConfig::KOLVEX_CODECS ${KOLVEX_JPEG_LIBRARY} Threads::Threads ${CMAKE_DL_LIBS} rt)

if(NOT KOLVEX_HEADLESS_ONLY)
    _kolvex_juce_library(kolvex_juce_gui
        MODULES juce_events juce_data_structures juce_graphics juce_gui_basics juce_gui_extra
                juce_audio_devices juce_audio_processors juce_audio_utils
        LINK kolvex_juce_audio PkgConfig::KOLVEX_GUI_DEPS)
endif()

# JUCE_APPLICATION_NAME_STRING and JUCE_APPLICATION_VERSION_STRING for a target made with
# juce_add_gui_app: its PRODUCT_NAME and VERSION, so that the program's getApplicationName
# and getApplicationVersion repeat nothing.
function(kolvex_application_strings target)
    target_compile_definitions(${target} PRIVATE
        JUCE_APPLICATION_NAME_STRING="$<TARGET_PROPERTY:${target},JUCE_PRODUCT_NAME>"
        JUCE_APPLICATION_VERSION_STRING="$<TARGET_PROPERTY:${target},JUCE_VERSION>")
endfunction()
