# The launcher: the vexora-server executable in the top of the build folder, built from
# launcher/*.cpp and the stylesheet text that launcher/stylesheet.css holds. Everything but
# main.cpp also forms the library vexora_launcher, so tests can call the launcher's functions.

set(VX_STYLESHEET_SOURCE ${CMAKE_SOURCE_DIR}/launcher/stylesheet.css)
set(VX_STYLESHEET_CPP ${CMAKE_BINARY_DIR}/generated/builtin_stylesheet.cpp)
add_custom_command(
  OUTPUT ${VX_STYLESHEET_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${VX_STYLESHEET_SOURCE} -DOUTPUT=${VX_STYLESHEET_CPP}
          -P ${CMAKE_SOURCE_DIR}/launcher/embed_stylesheet.cmake
  DEPENDS ${VX_STYLESHEET_SOURCE} ${CMAKE_SOURCE_DIR}/launcher/embed_stylesheet.cmake
  COMMENT "Embedding launcher/stylesheet.css"
  VERBATIM)

file(GLOB VX_LAUNCHER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/launcher/*.cpp)
list(REMOVE_ITEM VX_LAUNCHER_SOURCES ${CMAKE_SOURCE_DIR}/launcher/main.cpp)
add_library(vexora_launcher STATIC ${VX_LAUNCHER_SOURCES} ${VX_STYLESHEET_CPP})
target_link_libraries(vexora_launcher PUBLIC vexora_server)

# libqrencode draws the QR code of the opened address (launcher/qr_code.cpp): Debian's library
# on Linux; for Windows the same release built here from its sources, which
# scripts/install-deps.sh fetches into third_party/.
if(WIN32)
  set(VX_QRENCODE_SOURCE ${CMAKE_SOURCE_DIR}/third_party/qrencode-4.1.1)
  if(NOT EXISTS ${VX_QRENCODE_SOURCE}/qrencode.h)
    message(FATAL_ERROR "${VX_QRENCODE_SOURCE} is missing: run scripts/install-deps.sh")
  endif()
  enable_language(C)
  set(VX_QRENCODE_FILES qrencode.c qrinput.c bitstream.c qrspec.c rsecc.c split.c mask.c
                        mqrspec.c mmask.c)
  list(TRANSFORM VX_QRENCODE_FILES PREPEND ${VX_QRENCODE_SOURCE}/)
  add_library(qrencode STATIC ${VX_QRENCODE_FILES})
  target_compile_definitions(qrencode PRIVATE MAJOR_VERSION=4 MINOR_VERSION=1 MICRO_VERSION=1
                                              VERSION="4.1.1" STATIC_IN_RELEASE=static
                                              HAVE_STRDUP=1)
  target_compile_options(qrencode PRIVATE -w)
  target_include_directories(qrencode PUBLIC ${VX_QRENCODE_SOURCE})
  target_link_libraries(vexora_launcher PUBLIC qrencode)
else()
  find_path(VX_QRENCODE_INCLUDE qrencode.h REQUIRED)
  find_library(VX_QRENCODE_LIBRARY qrencode REQUIRED)
  target_include_directories(vexora_launcher PRIVATE ${VX_QRENCODE_INCLUDE})
  target_link_libraries(vexora_launcher PUBLIC ${VX_QRENCODE_LIBRARY})
endif()

add_executable(vexora-server ${CMAKE_SOURCE_DIR}/launcher/main.cpp)
target_link_libraries(vexora-server PRIVATE vexora_launcher)
set_target_properties(vexora-server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
