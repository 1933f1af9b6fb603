module zolvo.local/tools/geodat

go 1.22
