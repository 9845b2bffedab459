# fish completion for @NAME@                                -*- shell-script -*-

function __@FN@_debug
    set -l file "$BASH_COMP_DEBUG_FILE"
    if test -n "$file"
        echo "$argv" >> $file
    end
end

function __@FN@_perform_completion
    __@FN@_debug "Starting __@FN@_perform_completion"

    # All words but the one being typed, and that one escaped in case it holds a blank.
    set -l args (commandline -opc)
    set -l lastArg (string escape -- (commandline -ct))

    __@FN@_debug "args: $args"
    __@FN@_debug "last arg: $lastArg"

    set -l requestComp "$args[1] @REQ@ $args[2..-1] $lastArg"

    __@FN@_debug "Calling $requestComp"
    set -l results (eval $requestComp 2> /dev/null)

    # Empty lines after the directive would hide it.
    for line in $results[-1..1]
        if test (string trim -- $line) = ""
            set results $results[1..-2]
        else
            break
        end
    end

    set -l comps $results[1..-2]
    set -l directiveLine $results[-1]

    # For a flag with an = (@NAME@ --flag=<TAB>) the candidates need the flag in front.
    set -l flagPrefix (string match -r -- '-.*=' "$lastArg")

    __@FN@_debug "Comps: $comps"
    __@FN@_debug "DirectiveLine: $directiveLine"
    __@FN@_debug "flagPrefix: $flagPrefix"

    for comp in $comps
        printf "%s%s\n" "$flagPrefix" "$comp"
    end

    printf "%s\n" "$directiveLine"
end

# Asks the program once per completion; the answer waits in __@FN@_perform_completion_once_result.
function __@FN@_perform_completion_once
    __@FN@_debug "Starting __@FN@_perform_completion_once"

    if test -n "$__@FN@_perform_completion_once_result"
        __@FN@_debug "Seems like a valid result already exists, skipping __@FN@_perform_completion"
        return 0
    end

    set --global __@FN@_perform_completion_once_result (__@FN@_perform_completion)
    if test -z "$__@FN@_perform_completion_once_result"
        __@FN@_debug "No completions, probably due to a failure"
        return 1
    end

    __@FN@_debug "Performed completions and set __@FN@_perform_completion_once_result"
    return 0
end

# Clears the kept answer after each completion.
function __@FN@_clear_perform_completion_once_result
    __@FN@_debug ""
    __@FN@_debug "========= clearing previously set __@FN@_perform_completion_once_result variable =========="
    set --erase __@FN@_perform_completion_once_result
    __@FN@_debug "Successfully erased the variable __@FN@_perform_completion_once_result"
end

function __@FN@_requires_order_preservation
    __@FN@_debug ""
    __@FN@_debug "========= checking if order preservation is required =========="

    __@FN@_perform_completion_once
    if test -z "$__@FN@_perform_completion_once_result"
        __@FN@_debug "Error determining if order preservation is required"
        return 1
    end

    set -l directive (string sub --start 2 $__@FN@_perform_completion_once_result[-1])
    __@FN@_debug "Directive is: $directive"

    set -l shellCompDirectiveKeepOrder 32
    set -l keeporder (math (math --scale 0 $directive / $shellCompDirectiveKeepOrder) % 2)
    __@FN@_debug "Keeporder is: $keeporder"

    if test $keeporder -ne 0
        __@FN@_debug "This does require order preservation"
        return 0
    end

    __@FN@_debug "This doesn't require order preservation"
    return 1
end

# Puts the candidates into the global __@FN@_comp_results; fails when files should be
# completed instead.
function __@FN@_prepare_completions
    __@FN@_debug ""
    __@FN@_debug "========= starting completion logic =========="

    set --erase __@FN@_comp_results

    __@FN@_perform_completion_once
    __@FN@_debug "Completion results: $__@FN@_perform_completion_once_result"

    if test -z "$__@FN@_perform_completion_once_result"
        __@FN@_debug "No completion, probably due to a failure"
        return 1
    end

    set -l directive (string sub --start 2 $__@FN@_perform_completion_once_result[-1])
    set --global __@FN@_comp_results $__@FN@_perform_completion_once_result[1..-2]

    __@FN@_debug "Completions are: $__@FN@_comp_results"
    __@FN@_debug "Directive is: $directive"

    set -l shellCompDirectiveError 1
    set -l shellCompDirectiveNoSpace 2
    set -l shellCompDirectiveNoFileComp 4
    set -l shellCompDirectiveFilterFileExt 8
    set -l shellCompDirectiveFilterDirs 16

    if test -z "$directive"
        set directive 0
    end

    set -l compErr (math (math --scale 0 $directive / $shellCompDirectiveError) % 2)
    if test $compErr -eq 1
        __@FN@_debug "Received error directive: aborting."
        return 1
    end

    set -l filefilter (math (math --scale 0 $directive / $shellCompDirectiveFilterFileExt) % 2)
    set -l dirfilter (math (math --scale 0 $directive / $shellCompDirectiveFilterDirs) % 2)
    if test $filefilter -eq 1; or test $dirfilter -eq 1
        __@FN@_debug "File extension filtering or directory filtering not supported"
        return 1
    end

    set -l nospace (math (math --scale 0 $directive / $shellCompDirectiveNoSpace) % 2)
    set -l nofiles (math (math --scale 0 $directive / $shellCompDirectiveNoFileComp) % 2)

    __@FN@_debug "nospace: $nospace, nofiles: $nofiles"

    # Keeping the blank away, or falling back to files, depends on how many candidates match.
    if test $nospace -ne 0; or test $nofiles -eq 0
        set -l prefix (commandline -t | string escape --style=regex)
        __@FN@_debug "prefix: $prefix"

        set -l completions (string match -r -- "^$prefix.*" $__@FN@_comp_results)
        set --global __@FN@_comp_results $completions
        __@FN@_debug "Filtered completions are: $__@FN@_comp_results"

        set -l numComps (count $__@FN@_comp_results)
        __@FN@_debug "numComps: $numComps"

        if test $numComps -eq 1; and test $nospace -ne 0
            set -l split (string split --max 1 \t $__@FN@_comp_results[1])

            # fish adds no blank after @=/:., anyway; otherwise a second, longer candidate
            # keeps it from adding one.
            set -l lastChar (string sub -s -1 -- $split)
            if not string match -r -q "[@=/:.,]" -- "$lastChar"
                __@FN@_debug "Adding second completion to perform nospace directive"
                set --global __@FN@_comp_results $split[1] $split[1].
                __@FN@_debug "Completions are now: $__@FN@_comp_results"
            end
        end

        if test $numComps -eq 0; and test $nofiles -eq 0
            __@FN@_debug "Requesting file completion"
            return 1
        end
    end

    return 0
end

# Load completions that another script gave @NAME@ now, so that they can be removed below.
if type -q "@NAME@"
    complete --do-complete "@NAME@ " > /dev/null 2>&1
end

complete -c @NAME@ -e

# Runs after the two lines below and clears the kept answer.
complete -c @NAME@ -n '__@FN@_clear_perform_completion_once_result'
complete -c @NAME@ -n 'not __@FN@_requires_order_preservation && __@FN@_prepare_completions' -f -a '$__@FN@_comp_results'
complete -k -c @NAME@ -n '__@FN@_requires_order_preservation && __@FN@_prepare_completions' -f -a '$__@FN@_comp_results'
