// Shared helpers of the main window tests: a window on image disks, modal
// dialogs answered from timers, waiting on the real event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "gui/form1.h"
#include "tests/transfer/transfer_fixture.h"

class QMessageBox;
class QProgressBar;

// Runs action on the next active modal widget that `accepts` takes (polled
// every 10 ms on the event loop; null accepts any). The action runs later.
void OnNextModal(std::function<void(QWidget *)> action, std::function<bool(QWidget *)> accepts = nullptr);
bool IsFileDialog(QWidget *w);
bool IsMessageBox(QWidget *w);
// Fills the file dialog's name with path and accepts it; answers "Yes" to
// an overwrite question that follows.
void AcceptFileDialog(QWidget *dialog, const QString &path);
// As OnNextModal + AcceptFileDialog; records the name the dialog proposed.
void AnswerFileDialog(const QString &path, QString *proposed = nullptr);
void CancelNextModal();

// What a message box showed.
struct ShownMessage {
    QString caption;
    QString text;
    bool shown = false;
    QStringList rowsWhenShown;  // the list's names while the box was open
};
// Records and closes the next message box.
void CaptureNextMessage(ShownMessage *message, const Form1 *form = nullptr);

// Processes events until pred holds or timeoutMs pass; returns pred().
bool WaitFor(const std::function<bool()> &pred, int timeoutMs = 10000);
// Processes events for ms milliseconds.
void Spin(int ms);
// Processes events until the window's poll timer has ticked n more times.
bool WaitForPollTicks(const Form1 &form, int n);

QStringList RowNames(const Form1 &form);
QStringList RowTexts(const Form1 &form, int row);

// Records every value that the running transfer's progress bar takes.
void RecordProgress(Form1 &form, std::vector<int> *values);

// Runs the converter executable with the words; returns its exit status.
int RunConverter(const std::vector<std::string> &words, const std::string &disk, const std::string &outDir);

// Base fixture: images in a temporary directory, the window on them.
class WindowTest : public TransferTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Builds params as box.img, makes it disk 0 and opens the window.
    void OpenOnImage(const BoxImageParams &params, BoxImageLayout *layout = nullptr);
    void OpenWindow();
    ImageIo Io() const { return FileIo(imagePath_); }
    std::vector<std::string> Check() const { return CheckBoxVolume(FileIo(imagePath_)); }
    // Lets the running transfer move n blocks (n progress steps), then holds
    // it: the transfer stays running with its timer stopped.
    void HoldAfterBlocks(size_t n);

    std::unique_ptr<Form1> form_;
};
