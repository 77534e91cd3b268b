#include "MacAmbervaleKit/runtime/AmbervaleInstallScript.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "MacAmbervaleKit/runtime/AmbervaleStagedTree.hpp"
#include "platform/ChildLaunch.hpp"
#include "protocol/wire/Error.hpp"

extern char** environ;

namespace velto::AmbervaleInstallScript {
namespace {

constexpr const char* kHead = R"SCRIPT(#!/bin/bash
# Instalador de atualização do Velto Mac Ambervale.
# Every value arrives as a positional parameter; none is part of this text.
set -uo pipefail
PID=$1
START=$2
APP=$3
NEW=$4
BACKUP=$5
LOG=$6
VERSION=$7
BUILD=$8
PAYLOAD=$9
ZIP=${10}
DIGEST=${11}
shift 11

exec >>"$LOG" 2>&1
printf -- '--- %s iniciando atualização pid=%s -> %s (%s) ---\n' "$(date)" "$PID" "$VERSION" "$BUILD"

# The state letter and start time of a process; a zombie has ended.
stat_fields() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    read -r -a FIELDS <<< "${stat##*) }"
}
old_host_alive() {
    stat_fields "$PID" || return 1
    [ "${FIELDS[0]:-}" != Z ] && [ "${FIELDS[19]:-}" = "$START" ]
}
new_host_running() {
    stat_fields "$NEWPID" || return 1
    [ "${FIELDS[0]:-}" != Z ]
}
start_host() {
    "$APP/bin/VeltoMacAmbervale" "$@" </dev/null >/dev/null 2>&1 &
    NEWPID=$!
}
)SCRIPT";

// tree_digest, the function the host took the staged tree's digest with,
// stands between the head and the body.
constexpr const char* kBody = R"SCRIPT(

# 1. esperar o app sair (o bundle não pode estar em uso)
for _ in $(seq 1 60); do
    old_host_alive || break
    sleep 0.5
done
if old_host_alive; then
    echo "app ainda vivo após 30s; abortando"
    exit 1
fi

# 2. validar a origem antes de tocar no que está instalado: o bundle
# preparado deve ser a árvore que o app verificou
if [ "$(tree_digest "$NEW")" != "$DIGEST" ]; then
    echo "o bundle novo mudou depois da verificação; nada foi alterado"
    exit 1
fi

# 3. backup do atual
rm -rf -- "$BACKUP"
if [ -e "$APP" ]; then
    mv -- "$APP" "$BACKUP" || { echo "falha no backup"; exit 1; }
fi

# 4. instalar
if ! cp -a -- "$NEW" "$APP"; then
    echo "cópia falhou; restaurando backup"
    rm -rf -- "$APP"; [ -e "$BACKUP" ] && mv -- "$BACKUP" "$APP"
    exit 1
fi
if [ "$(tree_digest "$APP")" != "$DIGEST" ]; then
    echo "o bundle copiado não é o verificado; restaurando backup"
    rm -rf -- "$APP"; [ -e "$BACKUP" ] && mv -- "$BACKUP" "$APP"
    exit 1
fi

# 5. relançar; se não subir, restaurar
start_host "$@"
sleep 8
if ! new_host_running; then
    echo "o app novo não subiu; restaurando backup"
    rm -rf -- "$APP"
    [ -e "$BACKUP" ] && { mv -- "$BACKUP" "$APP"; start_host "$@"; }
    exit 1
fi

printf 'atualização concluída: %s (%s)\n' "$VERSION" "$BUILD"
# Payload, backup and archive are no longer needed: the new bundle is in
# place and running.
rm -rf -- "$BACKUP" "$PAYLOAD" "$ZIP"
exit 0)SCRIPT";

}  // namespace

std::string text() { return std::string(kHead) + AmbervaleStagedTree::kDigestFunction + kBody; }

std::vector<std::string> positional(const Parameters& p) {
    std::vector<std::string> values{std::to_string(p.pid), p.startTime,      p.installed.string(),
                                    p.staged.string(),     p.backup.string(), p.log.string(),
                                    p.version,             p.build,          p.payloadDir.string(),
                                    p.zipPath.string(),    p.treeDigest};
    values.insert(values.end(), p.arguments.begin(), p.arguments.end());
    return values;
}

void start(const std::filesystem::path& script, const Parameters& parameters) {
    std::vector<std::string> arguments{"/bin/bash", script.string()};
    for (auto& value : positional(parameters)) arguments.push_back(std::move(value));
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    ChildLaunch launch;
    launch.nullStream(0, O_RDONLY).nullStream(1, O_WRONLY).nullStream(2, O_WRONLY).directory("/");
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    launch.defaultSignals(defaults).group(ChildLaunch::Group::session);
    pid_t pid = -1;
    const int started = launch.start(pid, "/bin/bash", argv.data(), environ);
    if (started != 0) throw Error("AmbervaleUpdater", 4, std::string("/bin/bash: ") + std::strerror(started));
}

std::string processStartTime(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(") ");
    if (close == std::string::npos) return "";
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Field 3 (the state) comes first here; field 22 is the 20th.
    for (int index = 0; index < 20 && fields >> field; ++index) {
        if (index == 19) return field;
    }
    return "";
}

}  // namespace velto::AmbervaleInstallScript
