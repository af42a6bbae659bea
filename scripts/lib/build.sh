# shellcheck shell=bash
# The build trees the scripts share. Source this file from the repository root.
#   configure_tree DIR [cmake options...]   configures DIR with Ninja, the compiler cache where the
#                                           machine has one, and -Werror under CI
#   configure_normal_tree                   build/: the one tree of scripts/demo, scripts/test,
#                                           scripts/package and scripts/reliability, so that
#                                           each of them builds on what the others compiled

configure_tree() {
  local dir=$1 werror=OFF launcher=()
  shift
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  if [ "${CI:-}" = "true" ]; then werror=ON; fi
  cmake -S . -B "$dir" -G Ninja -DSKELMOR_WERROR=$werror "${launcher[@]}" "$@" >/dev/null
}

configure_normal_tree() {
  configure_tree build -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
}
