import { Flex, Text } from '@radix-ui/themes';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { i18n } from '../../services/localisation';
import { openUrl } from '../../shell/opener';
import { getCurrentWindow } from '../../shell/window';
import { installerController } from '../controller';
import { sendEvent } from '../events';
import { focusMainControlIfLost } from '../frame/focus';
import { quitStore } from '../frame/quitStore';
import { imageUrl } from '../images';
import { MainButton } from './MainButton';

export const START_DELAY_MS = 1000;

async function startProduct(): Promise<void> {
  sendEvent('OpenApp');
  // Hiding only tidies the screen before the product appears; the product
  // starts whether or not the window could be hidden.
  try {
    await getCurrentWindow().hide();
  } catch (error) {
    console.error('hide window', error);
  }
  try {
    await installerController.open();
  } catch (error) {
    // The window may be hidden already: staying alive would leave an
    // invisible installer behind, so it ends either way; the product stays installed.
    console.error('open app', error);
  }
  quitStore.getState().quit();
}

export function FinishedScreen() {
  const { t } = useTranslation();
  const [starting, setStarting] = useState(false);

  useEffect(() => {
    // Every close request while this screen shows opens the thank-you page.
    const removal = getCurrentWindow().onCloseRequested(() => {
      openUrl(i18n.t('link_installed')).catch((error: unknown) => console.warn('open thank-you page', error));
    });
    return () => void removal.then((remove) => remove());
  }, []);
  // It replaces the progress screen, whose bar had the focus: Return starts the product.
  useEffect(focusMainControlIfLost, []);

  const start = () => {
    setStarting(true);
    setTimeout(() => void startProduct(), START_DELAY_MS);
  };

  return (
    <Flex data-screen="finish" data-drag-region direction="column" align="center" justify="center" flexGrow="1" pb="5">
      <img src={imageUrl('finished')} width={175} height={120} alt="" draggable={false} />
      <Text as="p" size="4" weight="bold" mt="3">
        {t('install_complete')}
      </Text>
      <Text as="p" size="2" mt="2">
        {t('hint_install_finished')}
      </Text>
      <MainButton data-testid="start-now" mt="6" disabled={starting} onClick={start}>
        {t('start_now')}
      </MainButton>
    </Flex>
  );
}
