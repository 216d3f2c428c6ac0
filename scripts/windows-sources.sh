#!/usr/bin/env bash
# Unpacks Debian's source packages of the libraries the host links that
# Debian ships for Linux only (libspng, libzip, expat), so that the Windows
# trees build them from the same sources, at the same versions, as the Linux
# packages the Linux tree links: one PNG decoder, one zip reader, one XML
# parser on both platforms.
#
#   windows-sources.sh <folder>
#       <folder>/libspng, <folder>/libzip and <folder>/expat, each with
#       Debian's patches applied, and <folder>/versions.txt naming them.
#       Nothing is done when versions.txt already names the versions of the
#       installed Linux packages.
#
# apt-get fetches them through the machine's own Debian sources, with deb-src
# entries written into a private list: nothing of the system's apt
# configuration is changed.
set -euo pipefail
dest="$1"

# library folder, Debian source package, Linux development package
libraries=(
  "libspng libspng libspng-dev"
  "libzip libzip libzip-dev"
  "expat expat libexpat1-dev"
)

wanted=""
for entry in "${libraries[@]}"; do
  read -r folder source dev <<<"$entry"
  version=$(dpkg-query -W -f='${source:Version}' "$dev" 2>/dev/null) ||
    { echo "windows-sources: $dev is not installed (scripts/deps.sh installs it)" >&2; exit 1; }
  wanted+="$folder $source=$version"$'\n'
done
if [ -f "$dest/versions.txt" ] && [ "$(cat "$dest/versions.txt")" = "${wanted%$'\n'}" ]; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/parts"
# The deb-src twin of every Debian source the machine uses, in both of apt's
# formats: one-line entries and deb822 stanzas.
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$list" ] && sed -n 's/^deb \(.*\)$/deb-src \1/p' "$list"
done >"$work/sources.list"
for stanzas in /etc/apt/sources.list.d/*.sources; do
  [ -f "$stanzas" ] && sed 's/^Types: *deb$/Types: deb-src/' "$stanzas" >"$work/parts/$(basename "$stanzas")"
done
apt=(apt-get -q -o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts="$work/parts"
     -o Dir::State::Lists="$work/lists" -o APT::Sandbox::User=root)
"${apt[@]}" update >"$work/update.log" 2>&1 ||
  { cat "$work/update.log" >&2; echo "windows-sources: apt-get update of the source lists failed" >&2; exit 1; }

mkdir -p "$work/unpacked"
while read -r folder pin; do
  [ -n "$folder" ] || continue
  (cd "$work/unpacked" && "${apt[@]}" source "$pin" >"$work/$folder.log" 2>&1) ||
    { cat "$work/$folder.log" >&2; echo "windows-sources: apt-get source $pin failed" >&2; exit 1; }
  unpacked=$(find "$work/unpacked" -mindepth 1 -maxdepth 1 -type d -name "${pin%%=*}-*")
  [ -d "$unpacked" ] || { echo "windows-sources: apt-get source $pin unpacked nothing" >&2; exit 1; }
  rm -rf "${dest:?}/$folder"
  mkdir -p "$dest"
  mv "$unpacked" "$dest/$folder"
done <<<"$wanted"
printf '%s' "${wanted%$'\n'}" >"$dest/versions.txt"
echo "windows-sources: $(paste -sd " " "$dest/versions.txt") in $dest"
