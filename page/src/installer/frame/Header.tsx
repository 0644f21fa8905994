import { Cross2Icon } from '@radix-ui/react-icons';
import { Flex, Text } from '@radix-ui/themes';
import { useTranslation } from 'react-i18next';
import { getCurrentWindow } from '../../shell/window';
import { imageUrl } from '../images';
import { installerStore, isAtRest } from '../installerStore';

/** The page's own title row: its round close button stands in for the window's hidden ones. */
export function Header() {
  const { t } = useTranslation();
  const atRest = installerStore((state) => isAtRest(state.step));
  const askToClose = () => {
    getCurrentWindow()
      .close()
      .catch((error: unknown) => console.error('window close', error));
  };
  return (
    <Flex data-testid="header" data-drag-region className="page-header" align="center" justify="between">
      <button
        type="button"
        data-testid="header-close"
        className="header-close"
        aria-label={t('quit')}
        disabled={!atRest}
        onClick={askToClose}
      >
        <Cross2Icon aria-hidden="true" />
      </button>
      <Text size="3" asChild>
        <Flex align="center" style={{ columnGap: 6 }}>
          <img className="header-mark" src={imageUrl('logo')} alt="" draggable={false} />
          <Text size="2" weight="bold">
            {t('app_domain')}
          </Text>
        </Flex>
      </Text>
      <div className="header-balance" />
    </Flex>
  );
}
