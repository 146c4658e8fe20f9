#include "bleprog/startup.h"

#include "ble/shared_state.h"
#include "bleprog/main_window.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QThreadPool>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <typeinfo>

namespace ble::ui {

QString programFolder()
{
    // The kernel's own record of the executable; a caller cannot choose it by argv[0].
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    if (exe.isEmpty())
        throw std::runtime_error("the path of the running program is not known (/proc/self/exe)");
    return QFileInfo(exe).absolutePath();
}

void enterProgramFolder()
{
    const QString folder = programFolder();
    if (!QDir::setCurrent(folder))
        throw std::runtime_error("cannot enter the program folder " + folder.toStdString());
}

bool waitForWorkers(int boundMs)
{
    return QThreadPool::globalInstance()->waitForDone(boundMs);
}

namespace {

int runWindow(int argc, char **argv, const FactoryMaker &makeFactory)
{
    enterProgramFolder();
    createSharedState();

    QApplication app(argc, argv);
    std::unique_ptr<WorkerFactory> factory = makeFactory();
    int status = 0;
    {
        MainWindow mainw(*factory);
        mainw.show();
        app.exec();
    }

    setting().sync();
    if (!waitForWorkers(WORKER_EXIT_BOUND_MS)) {
        // A job is still running on a pool thread; the application's own teardown would wait
        // for it without limit, so the process ends here.
        std::fprintf(stderr, "bleprog: a worker is still inside a job; ending without it\n");
        // What the workers hold must not outlive the process: the port's lock file would stay.
        factory->releaseBeforeForcedExit();
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    }
    factory.reset();
    return status;
}

} // namespace

int runProgram(int argc, char **argv, const FactoryMaker &makeFactory)
{
    try {
        return runWindow(argc, argv, makeFactory);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bleprog: %s (%s)\n", e.what(), typeid(e).name());
        return 1;
    }
}

} // namespace ble::ui
