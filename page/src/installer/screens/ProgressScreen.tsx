import { LightningBoltIcon } from '@radix-ui/react-icons';
import { Box, Flex, Progress, Text } from '@radix-ui/themes';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useStore } from 'zustand';
import { currentLanguage, formatBytes, i18n, type TextKey } from '../../services/localisation';
import { sendFailLog } from '../../services/failureReport';
import { installerController, type InstallerStep } from '../controller';
import { sendEvent } from '../events';
import { MessageDialog, WarningIcon } from '../frame/MessageDialog';
import { quitStore } from '../frame/quitStore';
import { createInstallAction, downloadPercentage } from '../installAction';
import { installerStore } from '../installerStore';
import { Carousel } from './Carousel';

const stepTexts: Partial<Record<InstallerStep, TextKey>> = {
  info: 'hint_installer_step_info',
  download: 'hint_installer_step_download',
  verify_file: 'hint_installer_step_verify_file',
  install: 'hint_installer_step_install',
  clean: 'hint_installer_step_clean',
};

function newInstallAction() {
  return createInstallAction({
    controller: installerController,
    installerPath: () => installerStore.getState().installerPath,
    language: currentLanguage,
    translate: (key) => i18n.t(key),
    send: sendEvent,
    sendFailLog: () => sendFailLog(),
    now: () => performance.now(),
  });
}

export function ProgressScreen({ onSuccess }: { onSuccess: () => void }) {
  const { t } = useTranslation();
  const [action] = useState(newInstallAction);
  const error = useStore(action, (state) => state.error);
  const progress = useStore(action, (state) => state.progress);
  const step = installerStore((state) => state.step);
  const started = useRef(false);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void action.getState().install(onSuccess);
  }, [action, onSuccess]);

  const stepText = stepTexts[step];
  const percentage = downloadPercentage(step, progress);
  return (
    <Flex data-screen="start" data-drag-region direction="column" justify="end" flexGrow="1" pb="5">
      <Carousel />
      {stepText && (
        <Box px="6">
          <Progress
            key={step}
            data-testid="progress"
            size="3"
            my="1"
            value={percentage}
            aria-label={t(stepText)}
            aria-valuetext={percentage === undefined ? undefined : `${percentage}%`}
          />
          <Flex justify="between" align="center">
            <Text data-testid="step-label" size="2" aria-live="polite">
              {t(stepText)}
            </Text>
            {step === 'download' && (
              <Flex align="center" gap="1">
                <LightningBoltIcon className="speed-icon" aria-hidden="true" />
                <Text data-testid="speed" size="2">
                  {`${formatBytes(progress?.transferSpeed ?? 0, 1)}/s`}
                </Text>
              </Flex>
            )}
          </Flex>
          <span className="visually-hidden" aria-live="polite">
            {percentage === undefined ? '' : `${Math.floor(percentage / 10) * 10}%`}
          </span>
        </Box>
      )}
      <MessageDialog
        testId="failure-dialog"
        open={error !== undefined}
        title={t('install_faild')}
        message={error}
        icon={<WarningIcon />}
        center={{ label: t('retry'), action: () => void action.getState().install(onSuccess) }}
        right={{ label: t('quit'), variant: 'outline', color: 'gray', action: () => quitStore.getState().quit() }}
      />
    </Flex>
  );
}
