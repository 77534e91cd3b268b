# Where end-to-end tests keep their files: the build tree, unless the checkout
# lies under /tmp. The SFTP jail treats every "/tmp/..." path as a temporary
# path, so a fixture there would sit inside an allowed root.
e2e_scratch_parent() {
  local build
  build=$(realpath -m "$1")
  case "$build" in
    /tmp|/tmp/*) echo /var/tmp/velto-e2e-scratch ;;
    *) echo "$build/e2e-scratch" ;;
  esac
}
