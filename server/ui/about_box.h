// TAboutBox: the program's About box: its picture ("LMXAbout.zkg" beside the program when that is
// a readable Windows bitmap, else the built-in one), and a text of the product and version lines,
// the legal notices and the owner's name and company from the machine's settings.
#pragma once

#include <QtCore/QString>

#include "server/ui/lng_form.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

class TAboutBox : public TlngForm {
 public:
  explicit TAboutBox(QWidget* owner = nullptr);

  void SetCaption(const QString& caption);
  void SetProductLine(const QString& line) { productLine_ = line; }
  void SetVersionLine(const QString& line) { versionLine_ = line; }
  // The settings key under the machine's root that holds the values Name and Company.
  void SetOwnerKey(const QString& key) { ownerKey_ = key; }

  // Builds the text of mmoText.
  void FormShow();
  void btnOkKeyDown() {}
  bool PictureFromFile() const { return pictureFromFile_; }

  QLabel* imgAbout;
  QPushButton* btnOk;
  QPlainTextEdit* mmoText;

 protected:
  void showEvent(QShowEvent* event) override;
  void reject() override;  // Escape answers as the OK button does

 private:
  QString OwnerBlock() const;

  QString productLine_;
  QString versionLine_;
  QString ownerKey_;
  bool pictureFromFile_ = false;
};
