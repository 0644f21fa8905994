import { Checkbox, Flex, Link, Text } from '@radix-ui/themes';
import { useState, type MouseEvent, type ReactNode } from 'react';
import { Trans, useTranslation } from 'react-i18next';
import { openUrl } from '../../shell/opener';
import { formatBytes } from '../../services/localisation';
import { assertDiskSize, MINIMUM_FREE_BYTES } from '../diskCheck';
import { sendEvent } from '../events';
import { MessageDialog, WarningIcon } from '../frame/MessageDialog';
import { imageUrl } from '../images';
import { installerStore } from '../installerStore';
import { debugTestStore } from '../testMode/debugTestStore';
import { LanguageSelector } from './LanguageSelector';
import { MainButton } from './MainButton';

/** Opens an address in the default browser and reports it; the page itself stays put. */
function ExternalLink({
  href,
  event,
  testId,
  children,
}: {
  href: string;
  event: string;
  testId: string;
  children?: ReactNode;
}) {
  const open = (click: MouseEvent) => {
    click.preventDefault();
    openUrl(href).catch((error: unknown) => console.warn('open link', error));
    sendEvent(event, { eventInfo: href });
  };
  return (
    <Link data-testid={testId} href={href} underline="always" onClick={open}>
      {children}
    </Link>
  );
}

export function WelcomeScreen({ onInstall }: { onInstall: () => void }) {
  const { t } = useTranslation();
  const [agreed, setAgreed] = useState(true);
  const [diskDialogOpen, setDiskDialogOpen] = useState(false);
  const [checking, setChecking] = useState(false);

  const install = async () => {
    setChecking(true);
    const enough = await assertDiskSize(installerStore.getState().installerPath);
    setChecking(false);
    if (enough) onInstall();
    else setDiskDialogOpen(true);
  };

  return (
    <Flex data-screen="config" data-drag-region direction="column" align="center" px="4" flexGrow="1">
      <img
        data-testid="product-icon"
        src={imageUrl('icon')}
        width={80}
        height={80}
        alt={t('app_name')}
        style={{ marginTop: 32 }}
        onClick={(click) => debugTestStore.getState().triggerOnClick(click)}
      />
      <Text as="p" size="4" weight="bold" mt="3" align="center">
        {t('app_name_nodomain')}
      </Text>
      <MainButton data-testid="install" mt="5" disabled={!agreed || checking} onClick={() => void install()}>
        {t('install')}
      </MainButton>
      <Text as="label" size="2" style={{ marginTop: 28 }}>
        <Flex gap="2" align="center">
          <Checkbox data-testid="agree" checked={agreed} onCheckedChange={(checked) => setAgreed(checked === true)} />
          <span>
            <Trans
              t={t}
              i18nKey="hint_user_license_policy"
              components={[
                <ExternalLink key="terms" testId="link-terms" href={t('link_terms')} event="ClickLicenseAgreement" />,
                <ExternalLink
                  key="privacy"
                  testId="link-privacy"
                  href={t('link_privacy')}
                  event="ClickPrivacyPolicy"
                />,
              ]}
            />
          </span>
        </Flex>
      </Text>
      <Flex width="100%" justify="between" align="center" mt="auto" mb="4">
        <span />
        <LanguageSelector />
      </Flex>
      <MessageDialog
        testId="disk-dialog"
        initialFocus="right"
        open={diskDialogOpen}
        onOpenChange={setDiskDialogOpen}
        title={t('install')}
        message={t('hint_error_sapce_mb', { size: formatBytes(MINIMUM_FREE_BYTES, 0) })}
        icon={<WarningIcon />}
        right={{ label: t('ok') }}
      />
    </Flex>
  );
}
