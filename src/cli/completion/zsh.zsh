#compdef @NAME@
compdef _@FN@ @NAME@

# zsh completion for @NAME@                                -*- shell-script -*-

__@FN@_debug()
{
    local file="$BASH_COMP_DEBUG_FILE"
    if [[ -n ${file} ]]; then
        echo "$*" >> "${file}"
    fi
}

_@FN@()
{
    local shellCompDirectiveError=1
    local shellCompDirectiveNoSpace=2
    local shellCompDirectiveNoFileComp=4
    local shellCompDirectiveFilterFileExt=8
    local shellCompDirectiveFilterDirs=16
    local shellCompDirectiveKeepOrder=32

    local lastParam lastChar flagPrefix requestComp out directive comp lastComp noSpace keepOrder
    local -a completions

    __@FN@_debug "\n========= starting completion logic =========="
    __@FN@_debug "CURRENT: ${CURRENT}, words[*]: ${words[*]}"

    # Complete at the cursor: the words after it do not count.
    words=("${=words[1,CURRENT]}")
    __@FN@_debug "Truncated words[*]: ${words[*]},"

    lastParam=${words[-1]}
    lastChar=${lastParam[-1]}
    __@FN@_debug "lastParam: ${lastParam}, lastChar: ${lastChar}"

    # For a flag with an = (@NAME@ --flag=<TAB>) the candidates need the flag in front.
    setopt local_options BASH_REMATCH
    if [[ "${lastParam}" =~ '-.*=' ]]; then
        flagPrefix="-P ${BASH_REMATCH}"
    fi

    requestComp="${words[1]} @REQ@ ${words[2,-1]}"
    if [ "${lastChar}" = "" ]; then
        # The last word is complete (a blank follows it): ask about a new, empty word.
        __@FN@_debug "Adding extra empty parameter"
        requestComp="${requestComp} \"\""
    fi

    __@FN@_debug "About to call: eval ${requestComp}"

    # eval expands environment variables and quotes in the words.
    out=$(eval ${requestComp} 2>/dev/null)
    __@FN@_debug "completion output: ${out}"

    # The directive follows a colon on the last line.
    local lastLine
    while IFS='\n' read -r line; do
        lastLine=${line}
    done < <(printf "%s\n" "${out[@]}")
    __@FN@_debug "last line: ${lastLine}"

    if [ "${lastLine[1]}" = : ]; then
        directive=${lastLine[2,-1]}
        # Remove the directive, its colon and the newline before it.
        local suffix
        (( suffix=${#lastLine}+2))
        out=${out[1,-$suffix]}
    else
        __@FN@_debug "No directive found.  Setting do default"
        directive=0
    fi

    __@FN@_debug "directive: ${directive}"
    __@FN@_debug "completions: ${out}"
    __@FN@_debug "flagPrefix: ${flagPrefix}"

    if [ $((directive & shellCompDirectiveError)) -ne 0 ]; then
        __@FN@_debug "Completion received error. Ignoring completions."
        return
    fi

    local tab="$(printf '\t')"
    while IFS='\n' read -r comp; do
        if [ -n "$comp" ]; then
            # _describe separates the candidate from its description with a colon: escape the
            # candidate's own colons, then turn the tab into one.
            comp=${comp//:/\\:}
            comp=${comp//$tab/:}

            __@FN@_debug "Adding completion: ${comp}"
            completions+=${comp}
            lastComp=$comp
        fi
    done < <(printf "%s\n" "${out[@]}")

    if [ $((directive & shellCompDirectiveNoSpace)) -ne 0 ]; then
        __@FN@_debug "Activating nospace."
        noSpace="-S ''"
    fi

    if [ $((directive & shellCompDirectiveKeepOrder)) -ne 0 ]; then
        __@FN@_debug "Activating keep order."
        keepOrder="-V"
    fi

    if [ $((directive & shellCompDirectiveFilterFileExt)) -ne 0 ]; then
        # The candidates are file extensions.
        local filteringCmd
        filteringCmd='_files'
        for filter in ${completions[@]}; do
            if [ ${filter[1]} != '*' ]; then
                # zsh filters files with a glob pattern.
                filter="\*.$filter"
            fi
            filteringCmd+=" -g $filter"
        done
        filteringCmd+=" ${flagPrefix}"

        __@FN@_debug "File filtering command: $filteringCmd"
        _arguments '*:filename:'"$filteringCmd"
    elif [ $((directive & shellCompDirectiveFilterDirs)) -ne 0 ]; then
        # Folders only, below the folder the program named, if any.
        local subdir
        subdir="${completions[1]}"
        if [ -n "$subdir" ]; then
            __@FN@_debug "Listing directories in $subdir"
            pushd "${subdir}" >/dev/null 2>&1
        else
            __@FN@_debug "Listing directories in ."
        fi

        local result
        _arguments '*:dirname:_files -/'" ${flagPrefix}"
        result=$?
        if [ -n "$subdir" ]; then
            popd >/dev/null 2>&1
        fi
        return $result
    else
        __@FN@_debug "Calling _describe"
        if eval _describe $keepOrder "completions" completions $flagPrefix $noSpace; then
            __@FN@_debug "_describe found some completions"
            return 0
        else
            __@FN@_debug "_describe did not find completions."
            if [ $((directive & shellCompDirectiveNoFileComp)) -ne 0 ]; then
                __@FN@_debug "deactivating file completion"
                # Failing lets zsh try its other matching rules (letters inside words).
                return 1
            else
                __@FN@_debug "Activating file completion"
                _arguments '*:filename:_files'" ${flagPrefix}"
            fi
        fi
    fi
}

# Run at once when loaded as the completion function itself, not when sourced.
if [ "$funcstack[1]" = "_@FN@" ] || [ "$funcstack[1]" = "_@NAME@" ]; then
    _@FN@ "$@"
fi
