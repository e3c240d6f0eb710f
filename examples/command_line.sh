# SPDX-License-Identifier: MIT
# Pack a file, expand it under another name, and compare the two.
printf 'to be, or not to be\n' > notes.txt
vemto e notes.txt notes.vem
vemto d notes.vem notes.out
cmp notes.txt notes.out
# A failure ends with status 255 and leaves the file to read as it was.
if vemto e notes.txt notes.txt; then exit 1; fi
cmp notes.txt notes.out
