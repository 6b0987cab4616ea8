-- The benchmark's floor: what the daemon spends per file without any scanner.
-- The script opens the file, reads its first bytes and gives the verdict the
-- scanner would (the EICAR test file rejected, anything else valid), so the
-- benchmark's checks hold; what a scanning script costs beyond this is the
-- scan itself.
local EICAR = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
local f = assert(io.open(env.Path, "rb"))
local head = f:read(#EICAR + 1)
f:close()
if head == EICAR then
  update_status("error", 0, "threat found: Eicar-Test-Signature")
else
  update_status("valid", env.Size)
end
