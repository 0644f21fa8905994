import { useTranslation } from 'react-i18next';
import { sendEvent } from '../events';
import { MessageDialog, WarningIcon } from './MessageDialog';
import { quitStore } from './quitStore';

export function QuitDialog() {
  const { t } = useTranslation();
  const open = quitStore((state) => state.openQuitDialog);
  return (
    <MessageDialog
      testId="quit-dialog"
      initialFocus="right"
      open={open}
      onOpenChange={(next) => {
        if (next) return;
        quitStore.getState().setOpenQuitDialog(false);
        sendEvent('QuitDialogClickCnacel');
      }}
      title={t('quit_install')}
      message={t('hint_quit_install')}
      icon={<WarningIcon />}
      close
      center={{
        label: t('quit'),
        variant: 'outline',
        color: 'gray',
        action: () => {
          sendEvent('QuitDialogClickQuit');
          quitStore.getState().quit();
        },
      }}
      right={{ label: t('continue') }}
    />
  );
}
