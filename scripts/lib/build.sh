# shellcheck shell=bash
# The build trees the scripts share. Source this file from the repository root.
#   configure_tree DIR [cmake options...]   configures DIR with Ninja, the compiler cache where the
#                                           machine has one, and -Werror (always: the compiler is
#                                           the platform's own, and a setting that differed
#                                           between CI and a newcomer's shell would make the demo
#                                           and the tests compile everything twice)
#   configure_normal_tree                   build/: the one tree of scripts/demo, scripts/test,
#                                           scripts/package and scripts/reliability, so that
#                                           each of them builds on what the others compiled

configure_tree() {
  local dir=$1 launcher=()
  shift
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake -S . -B "$dir" -G Ninja -DSKELMOR_WERROR=ON "${launcher[@]}" "$@" >/dev/null
}

configure_normal_tree() {
  configure_tree build -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
}
