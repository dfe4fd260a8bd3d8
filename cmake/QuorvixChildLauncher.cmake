# For tests that start a built program as a child process (fork + exec). Under a cross build the
# kernel cannot run the foreign child by itself (qemu-user passes execve straight to the host,
# which answers ENOEXEC), but it can run the emulator, which then runs the child. The emulator
# is a host program, so exec'ing it from inside an emulated test works.
#
# quorvix_child_launcher(<target>) gives <target> the definition QUORVIX_CHILD_LAUNCHER: the
# launcher's words as C string literals, each followed by a comma, and nothing on a native build.
# Use it as the start of an argv:
#   const char* argv[] = {QUORVIX_CHILD_LAUNCHER "/path/to/program", "arg", nullptr};
# and exec argv[0]. A test can tell whether its children run under an emulator:
#   constexpr const char* kLauncher[] = {QUORVIX_CHILD_LAUNCHER nullptr};  // kLauncher[0] != nullptr
function(quorvix_child_launcher target)
  set(words "")
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    foreach(w IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
      string(APPEND words "\"${w}\",")
    endforeach()
  endif()
  target_compile_definitions(${target} PRIVATE "QUORVIX_CHILD_LAUNCHER=${words}")
endfunction()
