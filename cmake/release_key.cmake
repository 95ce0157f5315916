# Decides which public key the launcher trusts for releases.
# QUORVANE_UPDATE_PUBLIC_KEY set: that key. Otherwise a development key pair
# is made once inside the build tree (never committed) and its public half used.
set(QUORVANE_RELEASE_PUBLIC_KEY "${QUORVANE_UPDATE_PUBLIC_KEY}")
