#include "cli/completion.h"

#include <string>
#include <string_view>

namespace velx::cli {
namespace {

// Scripts are templates: @NAME@ is the command word, @FN@ the same made into a valid identifier,
// @REQ@ the hidden request that answers.
std::string Fill(std::string_view text, const Command& root, bool descriptions) {
  std::string name = root.Name();
  std::string fn = name;
  for (char& c : fn) {
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!word) c = '_';
  }
  std::string req(descriptions ? kCompleteRequest : kCompleteNoDescRequest);
  std::string out;
  while (!text.empty()) {
    auto at = text.find('@');
    out.append(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at);
    if (text.substr(0, 6) == "@NAME@") {
      out += name;
      text.remove_prefix(6);
    } else if (text.substr(0, 4) == "@FN@") {
      out += fn;
      text.remove_prefix(4);
    } else if (text.substr(0, 5) == "@REQ@") {
      out += req;
      text.remove_prefix(5);
    } else {
      out += '@';
      text.remove_prefix(1);
    }
  }
  return out;
}

constexpr std::string_view kBash =
    R"SH(# bash completion for @NAME@                                -*- shell-script -*-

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
)SH";

constexpr std::string_view kZsh = R"SH(#compdef @NAME@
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
)SH";

constexpr std::string_view kFish =
    R"SH(# fish completion for @NAME@                                -*- shell-script -*-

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
)SH";

constexpr std::string_view kPowerShell =
    R"SH(# powershell completion for @NAME@                                -*- shell-script -*-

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
)SH";

}  // namespace

void GenBashCompletion(const Command& root, std::ostream& out, bool descriptions) {
  out << Fill(kBash, root, descriptions);
}

void GenZshCompletion(const Command& root, std::ostream& out, bool descriptions) {
  out << Fill(kZsh, root, descriptions);
}

void GenFishCompletion(const Command& root, std::ostream& out, bool descriptions) {
  out << Fill(kFish, root, descriptions);
}

void GenPowerShellCompletion(const Command& root, std::ostream& out, bool descriptions) {
  out << Fill(kPowerShell, root, descriptions);
}

}  // namespace velx::cli
