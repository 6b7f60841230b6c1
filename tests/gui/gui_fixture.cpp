/*
 * These helpers drive Form1 on the real event loop. Modal dialogs are answered from short polling
 * timers, each parented to one shared object so that TearDown can drop the answers a test never
 * used. Waits go through QTest, and a watchdog closes modals left unanswered. StopAtNextTick
 * freezes a running transfer. The converter runs as a spawned child process. WindowTest ties these
 * together: SetUp starts the watchdog once for the whole run, and TearDown deletes the pending
 * answers first, then the window, then the deferred deletions, and only then runs the base
 * teardown.
 */
#include "tests/gui/gui_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QProgressDialog>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "transfer/transfer.h"

// posix_spawn gets this process's environment, so the child sees the MORVIKUI_HARDDISKS value set
// just before the spawn.
extern char **environ;

bool IsFileDialog(QWidget *w) { return qobject_cast<QFileDialog *>(w) != nullptr; }

bool IsMessageBox(QWidget *w) { return qobject_cast<QMessageBox *>(w) != nullptr; }

namespace {

// Parent of every pending answer, so that a test's end drops the answers
// that were never needed (they refer to the test's own variables).
QObject &PendingAnswers()
{
    // This object is a function-local static, so it lives for the whole run. Its children are the
    // pending answer timers, and TearDown deletes them after each test.
    static QObject pending;
    return pending;
}

}  // namespace

// Each call gets its own 10 ms timer, so answers can be queued in advance. A dialog's exec loop
// keeps dispatching timers, which lets the answer fire while the dialog blocks the caller. A
// missing or refused modal simply waits for the next tick.
void OnNextModal(std::function<void(QWidget *)> action, std::function<bool(QWidget *)> accepts)
{
    auto *poll = new QTimer(&PendingAnswers());
    QObject::connect(poll, &QTimer::timeout, poll, [poll, action = std::move(action), accepts = std::move(accepts)]() {
        QWidget *modal = QApplication::activeModalWidget();
        if (modal == nullptr || (accepts && !accepts(modal))) {
            return;
        }
        // The timer stops before the action runs. The action may open a nested modal loop, for
        // example an overwrite question, and a still-running timer would then fire again on that
        // new modal.
        poll->stop();
        poll->deleteLater();
        action(modal);
    });
    poll->start(10);
}

void AcceptFileDialog(QWidget *dialog, const QString &path)
{
    auto *files = qobject_cast<QFileDialog *>(dialog);
    if (files == nullptr) {
        // The wrong kind of modal is closed so that the test fails instead of hanging in it.
        ADD_FAILURE() << "expected a file dialog, got " << dialog->metaObject()->className();
        dialog->close();
        return;
    }
    // An existing target makes the dialog ask before it overwrites.
    if (QFileInfo::exists(path)) {
        // This answer is queued before accept is called, because accept shows the question modally
        // and does not return until someone answers it.
        OnNextModal([](QWidget *next) { qobject_cast<QMessageBox *>(next)->button(QMessageBox::Yes)->click(); },
                    [](QWidget *w) {
                        auto *box = qobject_cast<QMessageBox *>(w);
                        // Only a box with a Yes button is taken, so other message boxes are left
                        // for their own answers.
                        return box != nullptr && box->button(QMessageBox::Yes) != nullptr;
                    });
    }
    // Typed into the name field, as a user does (selectFile leaves a
    // focused field alone).
    auto *name = files->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    // A dialog without a child of that name cannot be filled in, so it is rejected to end its
    // loop.
    if (name == nullptr) {
        ADD_FAILURE() << "the file dialog has no name field";
        files->reject();
        return;
    }
    name->setText(path);
    static_cast<QDialog *>(files)->accept();
}

void AnswerFileDialog(const QString &path, QString *proposed)
{
    OnNextModal(
        [path, proposed](QWidget *dialog) {
            // The proposed name is read before path replaces it. It is empty when the dialog had
            // no file selected.
            if (auto *files = qobject_cast<QFileDialog *>(dialog); files != nullptr && proposed != nullptr) {
                const QStringList selected = files->selectedFiles();
                *proposed = selected.isEmpty() ? QString() : QFileInfo(selected.first()).fileName();
            }
            AcceptFileDialog(dialog, path);
        },
        IsFileDialog);
}

void CancelNextModal()
{
    // Only a file dialog is cancelled; reject ends its exec with a Rejected result.
    OnNextModal([](QWidget *dialog) { qobject_cast<QDialog *>(dialog)->reject(); }, IsFileDialog);
}

void CaptureNextMessage(ShownMessage *message, const Form1 *form)
{
    OnNextModal(
        [message, form](QWidget *dialog) {
            auto *box = qobject_cast<QMessageBox *>(dialog);
            if (box == nullptr) {
                ADD_FAILURE() << "expected a message box, got " << dialog->metaObject()->className();
                dialog->close();
                return;
            }
            message->shown = true;
            message->caption = box->windowTitle();
            message->text = box->text();
            if (form != nullptr) {
                // The list's names are read while the box still blocks, so the test sees the list
                // as it was at that moment.
                message->rowsWhenShown = RowNames(*form);
            }
            box->accept();
        },
        [](QWidget *w) {
            auto *box = qobject_cast<QMessageBox *>(w);
            // Only critical boxes are captured. Other modals are left to other answers or to the
            // watchdog.
            return box != nullptr && box->icon() == QMessageBox::Critical;
        });
}

bool WaitFor(const std::function<bool()> &pred, int timeoutMs) { return QTest::qWaitFor(pred, timeoutMs); }

// Spin(0) still processes pending events, including deferred deletions, which TearDown relies on.
void Spin(int ms) { QTest::qWait(ms); }

bool WaitForPollTicks(const Form1 &form, int n)
{
    int ticks = 0;
    // Only ticks from this point on are counted. Using the timer as the context ties the
    // connection to the timer's lifetime.
    const QMetaObject::Connection c =
        QObject::connect(form.pollTimer, &QTimer::timeout, form.pollTimer, [&ticks] { ++ticks; });
    // The allowance grows by one second per tick, so for n = 2 the wait gives up after 7000 ms.
    const bool reached = WaitFor([&ticks, n] { return ticks >= n; }, 5000 + 1000 * n);
    // The connection is cut before ticks goes out of scope, since the lambda holds it by
    // reference.
    QObject::disconnect(c);
    return reached;
}

QStringList RowNames(const Form1 &form)
{
    QStringList names;
    for (int i = 0; i < form.listView->topLevelItemCount(); ++i) {
        // Column 1 holds the recording's name.
        names << form.listView->topLevelItem(i)->text(1);
    }
    return names;
}

QStringList RowTexts(const Form1 &form, int row)
{
    QStringList texts;
    const QTreeWidgetItem *item = form.listView->topLevelItem(row);
    // A row that does not exist gives an empty list. Otherwise the list holds the four column
    // texts.
    for (int c = 0; item != nullptr && c < 4; ++c) {
        texts << item->text(c);
    }
    return texts;
}

void RecordProgress(Form1 &form, std::vector<int> *values)
{
    ASSERT_NE(form.progressDialog, nullptr);
    auto *bar = form.progressDialog->findChild<QProgressBar *>();
    ASSERT_NE(bar, nullptr);
    // The values vector must outlive the bar, because every change of the bar appends to it.
    QObject::connect(bar, &QProgressBar::valueChanged, bar, [values](int v) { values->push_back(v); });
}

int RunConverter(const std::vector<std::string> &words, const std::string &disk, const std::string &outDir)
{
    // The executable path becomes argv[0], followed by the words.
    std::vector<std::string> strings = {MORVIKUI_EXE};
    strings.insert(strings.end(), words.begin(), words.end());
    std::vector<char *> argv;
    for (std::string &s : strings) {
        // The pointers stay valid because strings is not changed again and outlives the spawn.
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    const std::string out = outDir + "/converter-stdout.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout goes to converter-stdout.txt in outDir, which is truncated on every run.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string saved = getenv("MORVIKUI_HARDDISKS") != nullptr ? getenv("MORVIKUI_HARDDISKS") : "";
    // The variable is changed in this process only around the spawn. A variable that was unset
    // before comes back as an empty string.
    setenv("MORVIKUI_HARDDISKS", disk.c_str(), 1);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, MORVIKUI_EXE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    setenv("MORVIKUI_HARDDISKS", saved.c_str(), 1);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The result is the child's exit status, or -1 when the spawn failed or the child did not exit
    // normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Closes a modal dialog that nothing answered within a few seconds, so that
// a test fails instead of hanging in the dialog's loop.
class ModalWatchdog {
public:
    ModalWatchdog()
    {
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { Check(); });
        timer_.start(250);
    }

private:
    void Check()
    {
        QWidget *modal = QApplication::activeModalWidget();
        // Any change of the modal widget, including to none, restarts the clock. The limit
        // therefore counts from when the current modal was first seen.
        if (modal != seen_) {
            seen_ = modal;
            since_.start();
            return;
        }
        // A modal that stays the same for more than 8000 ms, about 32 checks at 250 ms each, fails
        // the test and is closed.
        if (modal != nullptr && since_.elapsed() > kLimitMs) {
            ADD_FAILURE() << "a modal " << modal->metaObject()->className() << " \""
                          << modal->windowTitle().toStdString() << "\" stayed open unanswered";
            if (auto *dialog = qobject_cast<QDialog *>(modal); dialog != nullptr) {
                dialog->reject();
            } else {
                modal->close();
            }
            // seen_ is cleared so the next modal starts a fresh count. Being a QPointer, it also
            // becomes null on its own if the modal is deleted.
            seen_ = nullptr;
        }
    }

    static constexpr qint64 kLimitMs = 8000;
    QTimer timer_;
    QPointer<QWidget> seen_;
    QElapsedTimer since_;
};

}  // namespace

void WindowTest::SetUp()
{
    TransferTest::SetUp();
    // A single watchdog serves the whole run. It is created on the first SetUp, after the
    // QApplication exists.
    static ModalWatchdog watchdog;
}

void WindowTest::TearDown()
{
    // The unused answers go first: their lambdas capture the ending test's variables.
    qDeleteAll(PendingAnswers().children());
    {
        form_.reset();
        // The window's deleteLater objects are destroyed here, before the base fixture removes the
        // images.
        Spin(0);  // deferred deletions
    }
    TransferTest::TearDown();
}

void WindowTest::OpenOnImage(const BoxImageParams &params, BoxImageLayout *layout)
{
    // The image is built in the fixture's temporary directory. layout, when given, receives where
    // the builder placed things.
    imagePath_ = Image(params, "box.img", layout);
    SetHarddisks({imagePath_});
    OpenWindow();
}

namespace {

// Stops a timer at its next tick and swallows that tick, once. A stop from
// the progress signal alone would not hold an upload: its slot restarts the
// timer after reporting progress.
class StopAtNextTick : public QObject {
public:
    // The filter is parented to the timer, so it is destroyed with the timer if the timer goes
    // first.
    StopAtNextTick(QTimer *timer, std::shared_ptr<bool> held) : QObject(timer), held_(std::move(held))
    {
        timer->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Timer) {
            return false;
        }
        // The tick is swallowed by returning true, so the transfer slot never runs for it. With
        // the timer stopped and no slot to restart it, the transfer stays held.
        static_cast<QTimer *>(watched)->stop();
        watched->removeEventFilter(this);
        *held_ = true;
        deleteLater();
        return true;
    }

private:
    std::shared_ptr<bool> held_;
};

}  // namespace

void WindowTest::HoldAfterBlocks(size_t n)
{
    ASSERT_NE(form_->progressDialog, nullptr);
    auto *bar = form_->progressDialog->findChild<QProgressBar *>();
    // The counters are shared pointers because the connection outlives this call, for as long as
    // the bar exists.
    auto count = std::make_shared<size_t>(0);
    auto held = std::make_shared<bool>(false);
    QObject::connect(bar, &QProgressBar::valueChanged, bar, [this, count, held, n](int) {
        // For n = 3, the third progress step installs the stopper, so exactly three blocks move.
        // Later steps push the count past n, so no second stopper is installed.
        if (++*count == n) {
            new StopAtNextTick(form_->transferTimer, held);
        }
    });
    ASSERT_TRUE(WaitFor([held] { return *held; }));
}

void WindowTest::OpenWindow()
{
    // The mount flag is cleared before each new window, so every window starts unmounted.
    mountState.mounted = 0;
    form_ = std::make_unique<Form1>();
    form_->show();
}
