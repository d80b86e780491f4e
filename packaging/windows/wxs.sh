#!/usr/bin/env bash
# The WiX source of the Windows installer, for wixl: every file of the programs' folder but the
# empty store and the zip's notes, under Program Files\lorf-mgrup, a Start menu entry with the
# program's icon, and the installer's own uninstall entry.
#   packaging/windows/wxs.sh STAGE VERSION ICON.ico >lorf-mgrup.wxs
# STAGE and ICON are paths relative to the folder wixl runs in (it takes no others).
set -euo pipefail
stage=$1
version=$2
icon=$3
# The same for every version: a newer installer takes an older one's place.
upgrade=6f0c2a1e-5b7d-4c39-9a52-3e8d7b41c0a4

escape() { sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/"/\&quot;/g' <<<"$1"; }
n=0
# The files of one folder of the stage, and its subfolders, as components.
folder() {  # relative path, indentation
    local dir=$1 pad=$2 f name
    for f in "$stage/$dir"*; do
        name=$(basename "$f")
        if [ -d "$f" ]; then
            n=$((n + 1))
            echo "$pad<Directory Id=\"dir$n\" Name=\"$(escape "$name")\">"
            folder "$dir$name/" "$pad  "
            echo "$pad</Directory>"
            continue
        fi
        case "$dir$name" in kvd.abs | README.txt) continue ;; esac
        n=$((n + 1))
        echo "$pad<Component Id=\"file$n\" Guid=\"*\" Win64=\"yes\">"
        echo "$pad  <File Id=\"file$n\" Name=\"$(escape "$name")\" Source=\"$(escape "$f")\" KeyPath=\"yes\"/>"
        echo "$pad</Component>"
        components+=("file$n")
    done
}
components=()
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
folder "" "          " >"$tmp"  # not in a subshell: it notes the components
body=$(cat "$tmp")

cat <<EOF
<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="LORF_MGRUP" Language="1049" Codepage="1251" Version="$version"
           Manufacturer="lorf-mgrup" UpgradeCode="$upgrade">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine"
             SummaryCodepage="1251" Languages="1049"
             Description="LORF_MGRUP $version"
             Comments="Изменение группы и н/номера материалов"/>
    <Media Id="1" Cabinet="lorf.cab" EmbedCab="yes"/>
    <MajorUpgrade DowngradeErrorMessage="Установлена более новая версия LORF_MGRUP."/>
    <Icon Id="lorf.ico" SourceFile="$(escape "$icon")"/>
    <Property Id="ARPPRODUCTICON" Value="lorf.ico"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLDIR" Name="lorf-mgrup">
$body
        </Directory>
      </Directory>
      <Directory Id="ProgramMenuFolder">
        <Component Id="menu" Guid="*" Win64="yes">
          <Shortcut Id="menuEntry" Name="LORF_MGRUP"
                    Description="Изменение группы и н/номера материалов"
                    Target="[INSTALLDIR]lorf-mgrup.exe" WorkingDirectory="INSTALLDIR"
                    Icon="lorf.ico"/>
          <RegistryValue Root="HKLM" Key="Software\\lorf-mgrup" Name="menu" Type="integer"
                         Value="1" KeyPath="yes"/>
        </Component>
      </Directory>
    </Directory>
    <Feature Id="programs" Level="1" Title="LORF_MGRUP">
$(for c in "${components[@]}"; do echo "      <ComponentRef Id=\"$c\"/>"; done)
      <ComponentRef Id="menu"/>
    </Feature>
  </Product>
</Wix>
EOF
