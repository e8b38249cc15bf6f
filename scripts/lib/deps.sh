# Shared by scripts/test and scripts/demo: installs the Debian packages the build needs when
# any of them is missing (apt-get update first), so a fresh machine needs nothing else.
QV_DEBIAN_PACKAGES=(cmake ninja-build g++ pkg-config python3 libthrift-dev thrift-compiler
                    libboost-dev libgtest-dev libgmock-dev locales)

qv_install_deps() {
    local missing=()
    local pkg
    for pkg in "${QV_DEBIAN_PACKAGES[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    if [ "${#missing[@]}" -eq 0 ]; then
        return 0
    fi
    echo "Installing missing packages: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo=(sudo)
    fi
    "${sudo[@]}" apt-get update
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}
