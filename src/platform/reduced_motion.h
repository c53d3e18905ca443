// The desktop's "reduce motion" setting: GNOME's enable-animations, read through the desktop
// settings portal without blocking and followed as it changes. Where no portal answers, motion is
// not reduced.
#pragma once

#include <QObject>
#include <QVariant>

#include <optional>

class QDBusVariant;

class ReducedMotionSetting : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kNamespace = "org.gnome.desktop.interface";
    static constexpr const char* kKey = "enable-animations";

    // Asks the session's portal at once; the answer arrives later through changed().
    explicit ReducedMotionSetting(QObject* parent = nullptr);

    bool reduces() const { return _reduces; }

    // Whether a portal value (a boolean, possibly wrapped in variants) asks for reduced motion; none
    // for a value that is not a boolean.
    static std::optional<bool> reducesFrom(const QVariant& value);

Q_SIGNALS:
    void changed(bool reduces);

private Q_SLOTS:
    void onSettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);

private:
    void apply(const QVariant& value);

    bool _reduces = false;
};
