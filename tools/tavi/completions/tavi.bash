# bash completion for tavi, the command-line host of the plug-in.
# Installed as share/bash-completion/completions/tavi; the options are those of `tavi --help`
# and `tavi help COMMAND` (tests/tavi checks that they agree).

_tavi()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="translate ocr config version help"
    local global="--plugin --config-home --caller-id --caller-tag --session --json --verbose
                  -q --quiet -h --help -V --version"
    local valued="--plugin|--config-home|--caller-id|--caller-tag|--session|-o|--output|--direction|--eg-type"

    # "--output=FILE": bash splits the word at "=".
    if [[ $cur == = ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        cur=
    elif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi
    case $prev in
        --plugin | -o | --output)
            COMPREPLY=($(compgen -f -- "$cur"))
            compopt -o filenames 2>/dev/null
            return
            ;;
        --config-home)
            COMPREPLY=($(compgen -d -- "$cur"))
            compopt -o filenames 2>/dev/null
            return
            ;;
        --direction)
            COMPREPLY=($(compgen -W "ec ce" -- "$cur"))
            return
            ;;
        --caller-id | --caller-tag | --session | --eg-type)
            COMPREPLY=()
            return
            ;;
    esac

    # The command: the first word that is neither an option nor an option's value.
    local i command= word
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word == = ]]; then
            ((i++))
            continue
        fi
        case $word in
            --) break ;;
            -*)
                if [[ $word =~ ^($valued)$ && ${COMP_WORDS[i + 1]} != = ]]; then
                    ((i++))
                fi
                ;;
            *)
                command=$word
                break
                ;;
        esac
    done

    local options
    case $command in
        "")
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "$global" -- "$cur"))
            else
                COMPREPLY=($(compgen -W "$commands" -- "$cur"))
            fi
            return
            ;;
        translate) options="$global -o --output --direction --text --force" ;;
        ocr) options="$global --batch --merge --eg-type --force" ;;
        config) options="$global --check --online" ;;
        version) options="$global" ;;
        help)
            COMPREPLY=($(compgen -W "translate ocr config version" -- "$cur"))
            return
            ;;
        *)
            COMPREPLY=()
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    case $command in
        translate | ocr)
            COMPREPLY=($(compgen -f -- "$cur"))
            compopt -o filenames 2>/dev/null
            ;;
        *) COMPREPLY=() ;;
    esac
}

complete -F _tavi tavi
