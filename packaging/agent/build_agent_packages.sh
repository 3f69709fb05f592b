#!/usr/bin/env bash
# The agent's Linux packages, for any processor: mavo-edge-agent_<version>_all.deb (dpkg-deb) and
# mavo-edge-agent-<version>-1.noarch.rpm (rpmbuild). Each holds the agent's modules (the standard
# library's Python 3.8+ only) under /usr/share/mavo-edge-agent, /usr/bin/mavo-edge-agent, its systemd
# unit, its config file /etc/mavo-edge/agent.conf (kept across upgrades), its man page, the license
# and the changelog; each needs python3 and any flavour of the helper's package.
# Usage: packaging/agent/build_agent_packages.sh OUT_DIR (prints the two files' paths).
set -Eeuo pipefail
cd "$(dirname "$0")/../.."
trap 'echo "build_agent_packages.sh: failed (status $?) at line $LINENO: $BASH_COMMAND" >&2' ERR
out=$(realpath "${1:?usage: packaging/agent/build_agent_packages.sh OUT_DIR}")
version=$(sed -n 's/^#define MAVO_EDGE_VERSION "\([0-9.]*\)"$/\1/p' include/mavo_edge/verify.h)
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
contact=$(sed -n 's/^set(CPACK_PACKAGE_CONTACT "\(.*\)")$/\1/p' cmake/packaging.cmake)
helpers="mavo-edge-gpu-helper-cuda13 | mavo-edge-gpu-helper-cuda12 | mavo-edge-gpu-helper-cuda11"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The tree both packages hold; systemd's unit under /lib for the .deb (Debian 11 and 12), /usr/lib for the .rpm.
tree() { # ROOT UNIT_DIR
    local root=$1
    install -d "$root/usr/share/mavo-edge-agent/mavo_edge_agent" "$root/usr/bin" "$root/etc/mavo-edge" \
        "$root$2" "$root/usr/share/man/man1" "$root/usr/share/doc/mavo-edge-agent"
    install -m 644 python/mavo_edge/agent/*.py "$root/usr/share/mavo-edge-agent/mavo_edge_agent/"
    install -m 755 packaging/agent/mavo-edge-agent "$root/usr/bin/"
    install -m 644 packaging/agent/agent.conf "$root/etc/mavo-edge/"
    install -m 644 packaging/agent/mavo-edge-agent.service "$root$2/"
    gzip -9n <docs/man/mavo-edge-agent.1 >"$root/usr/share/man/man1/mavo-edge-agent.1.gz"
    chmod 644 "$root/usr/share/man/man1/mavo-edge-agent.1.gz"
}

deb=$work/deb
tree "$deb" /lib/systemd/system
gzip -9n <packaging/agent/changelog >"$deb/usr/share/doc/mavo-edge-agent/changelog.gz"
{ printf 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n'
  printf 'Upstream-Name: mavo-edge-agent\nUpstream-Contact: %s\n\nFiles: *\nCopyright: 2026 mavo\n' "$contact"
  printf 'License: Apache-2.0\n On Debian systems the full text of the Apache License 2.0 is in\n'
  printf ' /usr/share/common-licenses/Apache-2.0.\n'; } >"$deb/usr/share/doc/mavo-edge-agent/copyright"
chmod 644 "$deb"/usr/share/doc/mavo-edge-agent/*
install -d "$deb/DEBIAN"
cat >"$deb/DEBIAN/control" <<CONTROL
Package: mavo-edge-agent
Version: $version
Architecture: all
Maintainer: $contact
Depends: python3 (>= 3.8), $helpers
Section: utils
Priority: optional
Homepage: $(sed -n 's/.*HOMEPAGE_URL "\([^"]*\)".*/\1/p' CMakeLists.txt)
Description: Checks this machine's NVIDIA GPUs for a mavo-edge coordinator
 mavo-edge-agent connects out to a mavo-edge-coordinator, asks it for a round
 of fresh seeds (one per GPU that nvidia-smi lists), runs mavo-edge-gpu-helper
 once per GPU under a time limit and puts each answer back, for machines that
 no coordinator can reach (behind NAT or firewalls). A systemd unit runs it;
 /etc/mavo-edge/agent.conf names the coordinator and the token file.
CONTROL
echo /etc/mavo-edge/agent.conf >"$deb/DEBIAN/conffiles"
find "$deb" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
dpkg-deb --root-owner-group -Zxz --build "$deb" "$out/mavo-edge-agent_${version}_all.deb" >/dev/null

rpm_root=$work/rpm-root
tree "$rpm_root" /usr/lib/systemd/system
install -m 644 LICENSE "$rpm_root/usr/share/doc/mavo-edge-agent/LICENSE"
cat >"$work/mavo-edge-agent.rpmbuild" <<RECIPE
Name: mavo-edge-agent
Version: $version
Release: 1
Summary: Checks this machine's NVIDIA GPUs for a mavo-edge coordinator
Packager: $contact
Group: Applications/System
License: Apache-2.0
URL: $(sed -n 's/.*HOMEPAGE_URL "\([^"]*\)".*/\1/p' CMakeLists.txt)
BuildArch: noarch
Requires: python3 >= 3.8
Requires: (mavo-edge-gpu-helper-cuda13 or mavo-edge-gpu-helper-cuda12 or mavo-edge-gpu-helper-cuda11)
Requires: coreutils

%description
mavo-edge-agent connects out to a mavo-edge-coordinator, asks it for a round
of fresh seeds (one per GPU that nvidia-smi lists), runs mavo-edge-gpu-helper
once per GPU under a time limit and puts each answer back, for machines that
no coordinator can reach (behind NAT or firewalls). A systemd unit runs it;
/etc/mavo-edge/agent.conf names the coordinator and the token file.

%install
cp -a $rpm_root/. %{buildroot}/

%files
%license /usr/share/doc/mavo-edge-agent/LICENSE
%dir /etc/mavo-edge
%config(noreplace) /etc/mavo-edge/agent.conf
/usr/bin/mavo-edge-agent
/usr/share/mavo-edge-agent
/usr/lib/systemd/system/mavo-edge-agent.service
/usr/share/man/man1/mavo-edge-agent.1.gz

%changelog
* Sun Dec 13 2026 $contact - $version-1
- First release of the agent.
RECIPE
rpmbuild --quiet -bb --define "_topdir $work/rpmbuild" --define "__python %{nil}" \
    --define "_build_id_links none" --define "__os_install_post %{nil}" --define "use_source_date_epoch_as_buildtime 1" \
    --define "clamp_mtime_to_source_date_epoch 1" "$work/mavo-edge-agent.rpmbuild" >/dev/null
cp "$work"/rpmbuild/RPMS/noarch/mavo-edge-agent-"$version"-1.noarch.rpm "$out/"
echo "$out/mavo-edge-agent_${version}_all.deb"
echo "$out/mavo-edge-agent-$version-1.noarch.rpm"
