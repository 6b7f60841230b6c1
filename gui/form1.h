// The main window: recordings list, guide text, disk poll, download and
// upload. The slots call the recording transfer; the window holds no disk
// format knowledge of its own.
#pragma once

#include <QPixmap>
#include <QWidget>

class QCloseEvent;
class QFile;
class QGridLayout;
class QLabel;
class QProgressDialog;
class QPushButton;
class QSpacerItem;
class QTextBrowser;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

class Form1 : public QWidget {
    Q_OBJECT

public:
    explicit Form1(QWidget *parent = nullptr, const char *name = nullptr, Qt::WindowFlags fl = {});
    ~Form1() override;

    Form1(const Form1 &) = delete;
    Form1 &operator=(const Form1 &) = delete;

    QPushButton *pushButton2;
    QTextBrowser *textBrowser2;
    QLabel *textLabel1;
    QPushButton *pushButton1;
    QTreeWidget *listView;
    QPushButton *pushButton3;
    QProgressDialog *progressDialog = nullptr;
    QTimer *transferTimer = nullptr;
    QTimer *pollTimer = nullptr;
    QFile *pcFile = nullptr;
    double progressTotal = 0;
    bool writeRecFormat = false;

public slots:
    virtual bool MountSlot();
    virtual void downloadFile();
    virtual void StoreSlot(QTreeWidgetItem *item);
    virtual void ShowEPGInfo(QTreeWidgetItem *item);
    virtual void FdCancel();
    virtual void ReStoreSlot();
    virtual void uploadFile();
    virtual void uploadCancel();
    virtual void diskPoll();
    virtual void diskTest();
    virtual void errorhandler();

protected:
    QGridLayout *Form1Layout;
    QSpacerItem *verticalSpacer;
    QSpacerItem *horizontalSpacer;

    void closeEvent(QCloseEvent *event) override;

protected slots:
    virtual void languageChange();

private:
    QPixmap image0;
    bool uploadButtonBeforeTransfer_ = false;  // "PC->Box" state when the transfer began

    // A pipe or socket would stall the window in its open (no peer).
    static bool OpenWouldBlock(const QString &path);
    void BuildLayout();
    void SetPollSlot(bool mounted);
    void BeginTransfer(void (Form1::*tick)(), void (Form1::*cancel)());
    void EndTransferGuard();
    void AbandonTransfer();
    void DeleteTransferObjects(bool deferDialog);
    void SetTransferProgress(uint32_t value);
    void FinishDownload(bool complete);
    void DownloadFailed(const QString &text);
};
