# bash completion for @NAME@                                -*- shell-script -*-

__@FN@_debug()
{
    if [[ -n ${BASH_COMP_DEBUG_FILE-} ]]; then
        echo "$*" >> "${BASH_COMP_DEBUG_FILE}"
    fi
}

# Without the bash-completion package, take the words as bash split them.
__@FN@_init_completion()
{
    COMPREPLY=()
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref "$@" cur prev words cword
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${words[cword]-}
        prev=${words[cword-1]-}
    fi
}

# Asks the program for the candidates of the word under the cursor; fills 'out' and
# 'directive'.
__@FN@_get_completion_results() {
    local requestComp lastParam lastChar args

    # Calling ${words[0]} instead of @NAME@ itself keeps working for aliases.
    args=("${words[@]:1}")
    requestComp="${words[0]} @REQ@ ${args[*]}"

    lastParam=${words[$((${#words[@]}-1))]}
    lastChar=${lastParam:$((${#lastParam}-1)):1}
    __@FN@_debug "lastParam ${lastParam}, lastChar ${lastChar}"

    if [[ -z ${cur} && ${lastChar} != = ]]; then
        # The last word is complete (a blank follows it): ask about a new, empty word.
        __@FN@_debug "Adding extra empty parameter"
        requestComp="${requestComp} ''"
    fi

    # For a flag with an = (@NAME@ --flag=<TAB>) bash completes only the part after the =.
    if [[ ${cur} == -*=* ]]; then
        cur="${cur#*=}"
    fi

    __@FN@_debug "Calling ${requestComp}"
    # eval expands environment variables and quotes in the words.
    out=$(eval "${requestComp}" 2>/dev/null)

    # The directive is the number after the last colon.
    directive=${out##*:}
    out=${out%:*}
    if [[ ${directive} == "${out}" ]]; then
        directive=0
    fi
    __@FN@_debug "The completion directive is: ${directive}"
    __@FN@_debug "The completions are: ${out}"
}

__@FN@_process_completion_results() {
    local shellCompDirectiveError=1
    local shellCompDirectiveNoSpace=2
    local shellCompDirectiveNoFileComp=4
    local shellCompDirectiveFilterFileExt=8
    local shellCompDirectiveFilterDirs=16
    local shellCompDirectiveKeepOrder=32

    if (((directive & shellCompDirectiveError) != 0)); then
        __@FN@_debug "Received error from the program"
        return
    fi
    if [[ $(type -t compopt) == builtin ]]; then
        if (((directive & shellCompDirectiveNoSpace) != 0)); then
            __@FN@_debug "Activating no space"
            compopt -o nospace 2>/dev/null
        fi
        if (((directive & shellCompDirectiveKeepOrder) != 0)); then
            if [[ ${BASH_VERSINFO[0]} -gt 4 || ( ${BASH_VERSINFO[0]} -eq 4 && ${BASH_VERSINFO[1]} -ge 4 ) ]]; then
                __@FN@_debug "Activating keep order"
                compopt -o nosort 2>/dev/null
            fi
        fi
        if (((directive & shellCompDirectiveNoFileComp) != 0)); then
            __@FN@_debug "Activating no file completion"
            compopt +o default 2>/dev/null
        fi
    fi

    local completions=() comp
    while IFS='' read -r comp; do
        completions+=("$comp")
    done < <(printf "%s\n" "${out}")

    if (((directive & shellCompDirectiveFilterFileExt) != 0)); then
        # The candidates are file extensions.
        local fullFilter="" filter
        for filter in ${completions[*]}; do
            fullFilter+="$filter|"
        done
        if declare -F _filedir >/dev/null 2>&1; then
            _filedir "${fullFilter%|}"
        else
            IFS=$'\n' read -ra COMPREPLY -d '' < <(compgen -f -- "$cur")
        fi
    elif (((directive & shellCompDirectiveFilterDirs) != 0)); then
        # Folders only, below the folder the program named, if any.
        local subdir=${completions[0]}
        if [[ -n $subdir ]]; then
            __@FN@_debug "Listing directories in $subdir"
            pushd "$subdir" >/dev/null 2>&1 || return
        fi
        if declare -F _filedir >/dev/null 2>&1; then
            _filedir -d
        else
            IFS=$'\n' read -ra COMPREPLY -d '' < <(compgen -d -- "$cur")
        fi
        if [[ -n $subdir ]]; then
            popd >/dev/null 2>&1 || return
        fi
    else
        __@FN@_handle_completion_types
    fi

    __@FN@_handle_special_char "$cur" :
    __@FN@_handle_special_char "$cur" =
}

__@FN@_handle_completion_types() {
    __@FN@_debug "__@FN@_handle_completion_types: COMP_TYPE is ${COMP_TYPE-}"

    case ${COMP_TYPE-} in
    37|42)
        # menu-complete and insert-completions put candidates on the line: no descriptions.
        local tab=$'\t' comp
        while IFS='' read -r comp; do
            [[ -z $comp ]] && continue
            comp=${comp%%$tab*}
            if [[ $comp == "$cur"* ]]; then
                COMPREPLY+=("$comp")
            fi
        done < <(printf "%s\n" "${completions[@]}")
        ;;
    *)
        __@FN@_handle_standard_completion_case
        ;;
    esac
}

__@FN@_handle_standard_completion_case() {
    local tab=$'\t' comp

    if [[ "${completions[*]}" != *$tab* ]]; then
        IFS=$'\n' read -ra COMPREPLY -d '' < <(IFS=$'\n'; compgen -W "${completions[*]}" -- "$cur")
        return 0
    fi

    local longest=0
    local compline
    while IFS='' read -r compline; do
        [[ -z $compline ]] && continue
        comp=${compline%%$tab*}
        [[ $comp == "$cur"* ]] || continue
        COMPREPLY+=("$compline")
        if ((${#comp}>longest)); then
            longest=${#comp}
        fi
    done < <(printf "%s\n" "${completions[@]}")

    # A single candidate goes on the line, without its description.
    if ((${#COMPREPLY[*]} == 1)); then
        comp="${COMPREPLY[0]%%$tab*}"
        __@FN@_debug "Removed description from single completion, which is now: ${comp}"
        COMPREPLY[0]=$comp
    else
        __@FN@_format_comp_descriptions $longest
    fi
}

__@FN@_handle_special_char()
{
    local comp="$1"
    local char=$2
    if [[ "$comp" == *${char}* && "$COMP_WORDBREAKS" == *${char}* ]]; then
        local word=${comp%"${comp##*${char}}"}
        local idx=${#COMPREPLY[*]}
        while ((--idx >= 0)); do
            COMPREPLY[idx]=${COMPREPLY[idx]#"$word"}
        done
    fi
}

# Shows "candidate  (description)", aligned and cut to the terminal's width.
__@FN@_format_comp_descriptions()
{
    local tab=$'\t'
    local comp desc maxdesclength
    local longest=$1
    local columns=${COLUMNS:-80}

    local i ci
    for ci in ${!COMPREPLY[*]}; do
        comp=${COMPREPLY[ci]}
        if [[ "$comp" == *$tab* ]]; then
            desc=${comp#*$tab}
            comp=${comp%%$tab*}

            # Two blanks and two parentheses go around the description.
            maxdesclength=$(( columns - longest - 4 ))
            if ((maxdesclength > 8)); then
                for ((i = ${#comp} ; i < longest ; i++)); do
                    comp+=" "
                done
            else
                maxdesclength=$(( columns - ${#comp} - 4 ))
            fi

            if ((maxdesclength > 0)); then
                if ((${#desc} > maxdesclength)); then
                    desc=${desc:0:$(( maxdesclength - 1 ))}
                    desc+="…"
                fi
                comp+="  ($desc)"
            fi
            COMPREPLY[ci]=$comp
        fi
    done
}

__start_@FN@()
{
    local cur prev words cword split

    COMPREPLY=()

    if declare -F _init_completion >/dev/null 2>&1; then
        _init_completion -n =: || return
    else
        __@FN@_init_completion -n =: || return
    fi

    __@FN@_debug
    __@FN@_debug "========= starting completion logic =========="
    __@FN@_debug "cur is ${cur}, words[*] is ${words[*]}, #words[@] is ${#words[@]}, cword is $cword"

    # Complete at the cursor: the words after it do not count.
    words=("${words[@]:0:$cword+1}")
    __@FN@_debug "Truncated words[*]: ${words[*]},"

    local out directive
    __@FN@_get_completion_results
    __@FN@_process_completion_results
}

if [[ $(type -t compopt) = "builtin" ]]; then
    complete -o default -F __start_@FN@ @NAME@
else
    complete -o default -o nospace -F __start_@FN@ @NAME@
fi

# ex: ts=4 sw=4 et filetype=sh
