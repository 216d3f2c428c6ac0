# Bash completion for qvl: its commands and options, documents and PNGs by
# their extension, and after --layer, --layers and --exclude the names of the
# layers of the document on the command line, as qvl itself reads them.
#
# Installed by scripts/install.sh into
# PREFIX/share/bash-completion/completions/qvl, where bash-completion finds
# it; without bash-completion, source this file from ~/.bashrc.

# The options of each command; the tests compare them with qvl's own.
_qvl_global="--module --max-memory --max-pixels --quiet -q --verbose -v --sync --help -h"
_qvl_commands="show check export flatten convert create help"
_qvl_opts_show="--layer --layers --exclude --format --json"
_qvl_opts_check="--layer --layers --exclude --json"
_qvl_opts_export="--layer --layers --exclude --compression --no-clobber --force"
_qvl_opts_flatten="--background --size --alpha --compression --layers --layer --exclude --no-clobber --force"
_qvl_opts_convert="--format --masks --compression --layers --layer --exclude --no-clobber --force"
_qvl_opts_create="--canvas --depth --layer --at --opacity --name --property --from --allow-outside --strict --no-clobber --force"
_qvl_colours="white black gray silver red maroon yellow olive lime green aqua teal blue navy fuchsia purple orange transparent"

# Files whose name ends in one of the extensions, and folders.
_qvl_files() {
    local ext
    local -a found=()
    for ext in "$@"; do
        while IFS= read -r f; do found+=("$f"); done < <(compgen -f -X "!*.$ext" -- "$cur"; compgen -f -X "!*.${ext^^}" -- "$cur")
    done
    while IFS= read -r f; do found+=("$f/"); done < <(compgen -d -- "$cur")
    COMPREPLY=("${found[@]}")
    compopt -o filenames -o nospace 2>/dev/null
}

# The output formats as qvl lists them (qvl help formats: a line each of
# name, suffixes and what it holds), so that a format added to the tool is
# completed without a change here. $1: "names", or "suffixes" without the
# dot, of the formats whose HOLDS column has $2 ("" for all).
_qvl_formats() {
    local name suffixes holds rest
    while read -r name suffixes holds rest; do
        [[ $suffixes == .* && $holds == *"${2-}"* ]] || continue
        if [[ $1 == names ]]; then
            printf '%s\n' "$name"
        else
            suffixes=${suffixes//./}
            printf '%s\n' ${suffixes//,/ }
        fi
    done < <("${COMP_WORDS[0]}" help formats 2>/dev/null)
}

# The layer names of the first document among the words, each as the
# shell must be given it; after a comma, the term after it.
_qvl_layer_names() {
    local doc="" w i
    for ((i = 2; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        case $w in
            -*) ;;
            *.qvl | *.QVL) [[ -f $w ]] && { doc=$w; break; } ;;
        esac
    done
    [[ -n $doc ]] || return
    local head="" term=$cur
    if [[ $cur == *,* ]]; then
        head=${cur%,*},
        term=${cur##*,}
    fi
    local name
    while IFS= read -r name; do
        [[ $name == "$term"* ]] || continue
        name=${name//,/\\,}  # a comma in a name is written \, in a selection
        COMPREPLY+=("$head$(printf '%q' "$name")")
    done < <("${COMP_WORDS[0]}" show "$doc" --format '%N\n' 2>/dev/null)
}

_qvl() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    local verb="" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --module | --max-memory | --max-pixels) ((i++)) ;;
            -*) ;;
            *)
                verb=${COMP_WORDS[i]}
                break
                ;;
        esac
    done

    case $prev in
        --module)
            _qvl_files fll
            return
            ;;
        --max-memory | --max-pixels)
            COMPREPLY=($(compgen -W "none" -- "$cur"))
            return
            ;;
    esac
    if [[ -z $verb ]]; then
        COMPREPLY=($(compgen -W "$_qvl_commands $_qvl_global --version" -- "$cur"))
        return
    fi
    case $prev in
        --layer | --layers | --exclude)
            if [[ $verb == create ]]; then _qvl_files png; else _qvl_layer_names; fi
            return
            ;;
        --background)
            COMPREPLY=($(compgen -W "$_qvl_colours" -- "$cur"))
            return
            ;;
        --depth)
            COMPREPLY=($(compgen -W "8 24" -- "$cur"))
            return
            ;;
        --format)
            if [[ $verb == convert ]]; then
                COMPREPLY=($(compgen -W "$(_qvl_formats names)" -- "$cur"))
                return
            fi
            ;;
        --masks)
            COMPREPLY=($(compgen -W "layer alpha" -- "$cur"))
            return
            ;;
        --from)
            _qvl_files json ora
            return
            ;;
        --size | --canvas | --at | --opacity | --name | --property | --format)
            return
            ;;
    esac
    if [[ $verb == help ]]; then
        COMPREPLY=($(compgen -W "${_qvl_commands% help}" -- "$cur"))
        return
    fi
    local opts_var=_qvl_opts_$verb
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "${!opts_var} $_qvl_global" -- "$cur"))
        return
    fi
    case $verb in
        show | check) _qvl_files qvl ;;
        export) _qvl_files qvl png ;;
        flatten) _qvl_files qvl $(_qvl_formats suffixes picture) ;;
        convert) _qvl_files qvl $(_qvl_formats suffixes) ;;
        create) _qvl_files qvl ;;
    esac
}

complete -F _qvl qvl
