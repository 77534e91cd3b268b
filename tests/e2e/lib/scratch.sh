# Where end-to-end tests keep their files: the build tree, unless the checkout
# lies under /tmp or /var/tmp. The SFTP jail and the teammate sandbox treat
# paths there as temporary ones, so a fixture there would sit inside an
# allowed root; then a cache folder, root's in /var/cache (other users can
# pass through it), anyone else's in their home.
e2e_scratch_parent() {
  local build
  build=$(realpath -m "$1")
  case "$build" in
    /tmp|/tmp/*|/var/tmp|/var/tmp/*)
      if [ "$(id -u)" = 0 ]; then echo /var/cache/velto-e2e-scratch; else echo "$HOME/.cache/velto-e2e-scratch"; fi ;;
    *) echo "$build/e2e-scratch" ;;
  esac
}
