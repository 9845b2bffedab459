$Result = '@RESULT@'
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
function Done($o) { [IO.File]::WriteAllText($Result, ($o | ConvertTo-Json -Compress)) }
try {
$iqn = 'iqn.2026-09.io.vellumix:photos'
$port = 3261
function Connect-Target { Connect-IscsiTarget -NodeAddress $iqn -TargetPortalAddress '127.0.0.1' -TargetPortalPortNumber $port -AuthenticationType ONEWAYCHAP -ChapUsername 'a''b' -ChapSecret 's’’e‘‘c' -IsPersistent $false | Out-Null }
function Find-Disk {
  $session = Get-IscsiSession | Where-Object { $_.TargetNodeAddress -eq $iqn } | Select-Object -First 1
  if ($session) { $session | Get-Disk -ErrorAction SilentlyContinue | Select-Object -First 1 }
}
$svc = Get-Service MSiSCSI
if ($svc.StartType -ne 'Automatic') { Set-Service MSiSCSI -StartupType Automatic }
if ($svc.Status -ne 'Running') { Start-Service MSiSCSI }
$target = $null
$why = ''
for ($i = 0; $i -lt 18 -and -not $target; $i++) {
  try {
    if (Get-IscsiTargetPortal | Where-Object { $_.TargetPortalAddress -eq '127.0.0.1' -and $_.TargetPortalPortNumber -eq $port }) {
      iscsicli.exe RemoveTargetPortal 127.0.0.1 $port | Out-Null
    }
    New-IscsiTargetPortal -TargetPortalAddress '127.0.0.1' -TargetPortalPortNumber $port | Out-Null
    $target = Get-IscsiTarget | Where-Object { $_.NodeAddress -eq $iqn } | Select-Object -First 1
  } catch {
    $why = "$($_.Exception.Message)".Trim()
  }
  if (-not $target) { Start-Sleep -Seconds 5 }
}
if (-not $target) { throw "Windows' iSCSI initiator does not see the target $iqn on 127.0.0.1:${port}: $why" }
$last = $null
for ($i = 0; $i -lt 12; $i++) {
  $t = Get-IscsiTarget | Where-Object { $_.NodeAddress -eq $iqn } | Select-Object -First 1
  if ($t.IsConnected) { $last = $null; break }
  try {
    Connect-Target
    $last = $null
    break
  } catch {
    $last = "$($_.Exception.Message)".Trim()
    Start-Sleep -Seconds 5
  }
}
if ($last) { throw "Windows' iSCSI initiator could not log in to $iqn on 127.0.0.1:${port}: $last" }
$disk = $null
for ($pass = 0; $pass -lt 2 -and -not $disk; $pass++) {
  if ($pass -gt 0) {
    try { Disconnect-IscsiTarget -NodeAddress $iqn -Confirm:$false } catch { }
    Start-Sleep -Seconds 2
    try { Connect-Target } catch { throw "Windows' iSCSI initiator could not log in to $iqn on 127.0.0.1:${port} again: $($_.Exception.Message)" }
  }
  for ($i = 0; $i -lt 30; $i++) {
    $disk = Find-Disk
    if ($disk) { break }
    if ($i % 5 -eq 4) { Update-HostStorageCache }
    Start-Sleep -Seconds 1
  }
}
if (-not $disk) { throw 'the iSCSI session is up but Windows shows no disk for it' }
$n = $disk.Number
if ($disk.IsOffline) { Set-Disk -Number $n -IsOffline $false }
if ($disk.IsReadOnly) { Set-Disk -Number $n -IsReadOnly $false }
$disk = Get-Disk -Number $n
$letters = @(Get-Partition -DiskNumber $n -ErrorAction SilentlyContinue | Where-Object { $_.DriveLetter } | ForEach-Object { "$($_.DriveLetter):" })
Done @{ ok = $true; disk = $disk.Number; serial = "$($disk.SerialNumber)"; size = $disk.Size; partition_style = "$($disk.PartitionStyle)"; target = $iqn; letters = [string[]]$letters }
} catch { Done @{ ok = $false; error = "$($_.Exception.Message)" } }
