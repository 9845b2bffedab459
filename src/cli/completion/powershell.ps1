# powershell completion for @NAME@                                -*- shell-script -*-

function __@FN@_debug {
    if ($env:BASH_COMP_DEBUG_FILE) {
        "$args" | Out-File -Append -FilePath "$env:BASH_COMP_DEBUG_FILE"
    }
}

filter __@FN@_escapeStringWithSpecialChars {
    $_ -replace '\s|#|@|\$|;|,|''|\{|\}|\(|\)|"|`|\||<|>|&','`$&'
}

[scriptblock]${__@FN@CompleterBlock} = {
    param(
            $WordToComplete,
            $CommandAst,
            $CursorPosition
        )

    # The command line as text.
    $Command = $CommandAst.CommandElements
    $Command = "$Command"

    __@FN@_debug ""
    __@FN@_debug "========= starting completion logic =========="
    __@FN@_debug "WordToComplete: $WordToComplete Command: $Command CursorPosition: $CursorPosition"

    # Complete at the cursor: the text after it does not count. The command holds no final
    # blank, so it may be shorter than the cursor position.
    if ($Command.Length -gt $CursorPosition) {
        $Command=$Command.Substring(0,$CursorPosition)
    }
    __@FN@_debug "Truncated command: $Command"

    $ShellCompDirectiveError=1
    $ShellCompDirectiveNoSpace=2
    $ShellCompDirectiveNoFileComp=4
    $ShellCompDirectiveFilterFileExt=8
    $ShellCompDirectiveFilterDirs=16
    $ShellCompDirectiveKeepOrder=32

    # The program, then its arguments.
    $Program,$Arguments = $Command.Split(" ",2)

    $RequestComp="$Program @REQ@ $Arguments"
    __@FN@_debug "RequestComp: $RequestComp"

    # $WordToComplete is wrong when the cursor was moved: take the last argument.
    if ($WordToComplete -ne "" ) {
        $WordToComplete = $Arguments.Split(" ")[-1]
    }
    __@FN@_debug "New WordToComplete: $WordToComplete"

    # A flag with an equal sign: complete the part after it.
    $IsEqualFlag = ($WordToComplete -Like "--*=*" )
    if ( $IsEqualFlag ) {
        __@FN@_debug "Completing equal sign flag"
        $Flag,$WordToComplete = $WordToComplete.Split("=",2)
    }

    if ( $WordToComplete -eq "" -And ( -Not $IsEqualFlag )) {
        # The last word is complete (a blank follows it): ask about a new, empty word.
        __@FN@_debug "Adding extra empty parameter"
        # Before PowerShell 7.2, and with legacy argument passing, only `"`" passes an empty
        # argument to a program.
        if ($PSVersionTable.PsVersion -lt [version]'7.2.0' -or
            ($PSVersionTable.PsVersion -lt [version]'7.3.0' -and -not [ExperimentalFeature]::IsEnabled("PSNativeCommandArgumentPassing")) -or
            (($PSVersionTable.PsVersion -ge [version]'7.3.0' -or [ExperimentalFeature]::IsEnabled("PSNativeCommandArgumentPassing")) -and
              $PSNativeCommandArgumentPassing -eq 'Legacy')) {
             $RequestComp="$RequestComp" + ' `"`"'
        } else {
             $RequestComp="$RequestComp" + ' ""'
        }
    }

    __@FN@_debug "Calling $RequestComp"

    # Each line of the answer is an element of $Out; errors are dropped.
    Invoke-Expression -OutVariable out "$RequestComp" 2>&1 | Out-Null

    # The directive is on the last line.
    [int]$Directive = $Out[-1].TrimStart(':')
    if ($Directive -eq "") {
        $Directive = 0
    }
    __@FN@_debug "The completion directive is: $Directive"

    $Out = $Out | Where-Object { $_ -ne $Out[-1] }
    __@FN@_debug "The completions are: $Out"

    if (($Directive -band $ShellCompDirectiveError) -ne 0 ) {
        __@FN@_debug "Received error from the program"
        return
    }

    $Longest = 0
    [Array]$Values = $Out | ForEach-Object {
        # The candidate, a tab and its description.
        $Name, $Description = $_.Split("`t",2)
        __@FN@_debug "Name: $Name Description: $Description"

        if ($Longest -lt $Name.Length) {
            $Longest = $Name.Length
        }

        # A completion result needs a description that is not empty.
        if (-Not $Description) {
            $Description = " "
        }
        @{Name="$Name";Description="$Description"}
    }

    $Space = " "
    if (($Directive -band $ShellCompDirectiveNoSpace) -ne 0 ) {
        __@FN@_debug "ShellCompDirectiveNoSpace is called"
        $Space = ""
    }

    if ((($Directive -band $ShellCompDirectiveFilterFileExt) -ne 0 ) -or
       (($Directive -band $ShellCompDirectiveFilterDirs) -ne 0 ))  {
        __@FN@_debug "ShellCompDirectiveFilterFileExt ShellCompDirectiveFilterDirs are not supported"
        return
    }

    $Values = $Values | Where-Object {
        $_.Name -like "$WordToComplete*"

        # Put the flag and its equal sign back in front.
        if ( $IsEqualFlag ) {
            __@FN@_debug "Join the equal sign flag back to the completion value"
            $_.Name = $Flag + "=" + $_.Name
        }
    }

    if (($Directive -band $ShellCompDirectiveKeepOrder) -eq 0 ) {
        $Values = $Values | Sort-Object -Property Name
    }

    if (($Directive -band $ShellCompDirectiveNoFileComp) -ne 0 ) {
        __@FN@_debug "ShellCompDirectiveNoFileComp is called"

        if ($Values.Length -eq 0) {
            # An empty text (not $null) keeps the shell from completing paths.
            ""
            return
        }
    }

    # The completion mode the Tab key has (Set-PSReadLineKeyHandler -Key Tab -Function <mode>).
    $Mode = (Get-PSReadLineKeyHandler | Where-Object {$_.Key -eq "Tab" }).Function
    __@FN@_debug "Mode: $Mode"

    $Values | ForEach-Object {

        # switch overwrites $_
        $comp = $_

        # CompletionResult takes the text to insert, the text to list, the result type and the
        # tooltip.
        switch ($Mode) {

            # like bash
            "Complete" {

                if ($Values.Length -eq 1) {
                    __@FN@_debug "Only one completion left"

                    $CompletionText = $($comp.Name | __@FN@_escapeStringWithSpecialChars) + $Space
                    if ($ExecutionContext.SessionState.LanguageMode -eq "FullLanguage"){
                        [System.Management.Automation.CompletionResult]::new($CompletionText, "$($comp.Name)", 'ParameterValue', "$($comp.Description)")
                    } else {
                        $CompletionText
                    }

                } else {
                    # Align the descriptions.
                    while($comp.Name.Length -lt $Longest) {
                        $comp.Name = $comp.Name + " "
                    }

                    if ($($comp.Description) -eq " " ) {
                        $Description = ""
                    } else {
                        $Description = "  ($($comp.Description))"
                    }

                    $CompletionText = "$($comp.Name)$Description"
                    if ($ExecutionContext.SessionState.LanguageMode -eq "FullLanguage"){
                        [System.Management.Automation.CompletionResult]::new($CompletionText, "$($comp.Name)$Description", 'ParameterValue', "$($comp.Description)")
                    } else {
                        $CompletionText
                    }
                }
             }

            # like zsh: the tooltip of the highlighted candidate shows below the list
            "MenuComplete" {
                $CompletionText = $($comp.Name | __@FN@_escapeStringWithSpecialChars) + $Space
                if ($ExecutionContext.SessionState.LanguageMode -eq "FullLanguage"){
                    [System.Management.Automation.CompletionResult]::new($CompletionText, "$($comp.Name)", 'ParameterValue', "$($comp.Description)")
                } else {
                    $CompletionText
                }
            }

            # TabCompleteNext and any other mode: no blank (the user types it), no description
            Default {
                $CompletionText = $($comp.Name | __@FN@_escapeStringWithSpecialChars)
                if ($ExecutionContext.SessionState.LanguageMode -eq "FullLanguage"){
                    [System.Management.Automation.CompletionResult]::new($CompletionText, "$($comp.Name)", 'ParameterValue', "$($comp.Description)")
                } else {
                    $CompletionText
                }
            }
        }

    }
}

Register-ArgumentCompleter -CommandName '@NAME@' -ScriptBlock ${__@FN@CompleterBlock}
