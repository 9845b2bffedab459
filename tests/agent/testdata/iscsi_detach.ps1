$Result = '@RESULT@'
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
function Done($o) { [IO.File]::WriteAllText($Result, ($o | ConvertTo-Json -Compress)) }
try {
$iqn = 'iqn.2026-09.io.vellumix:photos'
function Find-Disk {
  $session = Get-IscsiSession | Where-Object { $_.TargetNodeAddress -eq $iqn } | Select-Object -First 1
  if ($session) { $session | Get-Disk -ErrorAction SilentlyContinue | Select-Object -First 1 }
}
$disk = Find-Disk
if ($disk) {
  foreach ($p in @(Get-Partition -DiskNumber $disk.Number -ErrorAction SilentlyContinue | Where-Object { $_.DriveLetter })) {
    try { Write-VolumeCache -DriveLetter $p.DriveLetter -ErrorAction SilentlyContinue } catch { }
  }
  Set-Disk -Number $disk.Number -IsOffline $true
}
if (Get-IscsiTarget | Where-Object { $_.NodeAddress -eq $iqn -and $_.IsConnected }) {
  Disconnect-IscsiTarget -NodeAddress $iqn -Confirm:$false
}
Done @{ ok = $true }
} catch { Done @{ ok = $false; error = "$($_.Exception.Message)" } }
