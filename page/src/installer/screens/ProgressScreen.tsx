import { LightningBoltIcon } from '@radix-ui/react-icons';
import { Box, Flex, Progress, Text } from '@radix-ui/themes';
import { useTranslation } from 'react-i18next';
import { type StoreApi, useStore } from 'zustand';
import { formatBytes, type TextKey } from '../../services/localisation';
import type { InstallerStep } from '../controller';
import { MessageDialog, WarningIcon } from '../frame/MessageDialog';
import { quitStore } from '../frame/quitStore';
import { downloadPercentage, type InstallActionState } from '../installAction';
import { installerStore } from '../installerStore';
import { Carousel } from './Carousel';

const stepTexts: Partial<Record<InstallerStep, TextKey>> = {
  info: 'hint_installer_step_info',
  download: 'hint_installer_step_download',
  verify_file: 'hint_installer_step_verify_file',
  install: 'hint_installer_step_install',
  clean: 'hint_installer_step_clean',
};

/** The running installation that the welcome screen started, its failures and its Retry. */
export function ProgressScreen({ action, onSuccess }: { action: StoreApi<InstallActionState>; onSuccess: () => void }) {
  const { t } = useTranslation();
  const error = useStore(action, (state) => state.error);
  const running = useStore(action, (state) => state.running);
  const step = installerStore((state) => state.step);
  return (
    <Flex data-screen="start" data-drag-region direction="column" justify="end" flexGrow="1" pb="5">
      <Carousel />
      <StepProgress action={action} step={step} />
      <MessageDialog
        testId="failure-dialog"
        open={error !== undefined}
        title={t('install_faild')}
        message={error}
        icon={<WarningIcon />}
        center={{
          label: t('retry'),
          // Inert once pressed: the dialog is still there while it fades out.
          disabled: running,
          action: () => void action.getState().install(onSuccess),
        }}
        right={{ label: t('quit'), variant: 'outline', color: 'gray', action: () => quitStore.getState().quit() }}
      />
    </Flex>
  );
}

/**
 * The step's bar and labels. Each part follows only the figure it shows, so a
 * progress frame re-renders the bar alone; the speed label changes when the
 * speed does, the spoken percentage every tenth. Rendering the whole group
 * for every frame of a download cost the web process more than taking in the
 * messages.
 */
function StepProgress({ action, step }: { action: StoreApi<InstallActionState>; step: InstallerStep }) {
  const { t } = useTranslation();
  const stepText = stepTexts[step];
  if (!stepText) return null;
  return (
    <Box px="6">
      <StepBar key={step} action={action} step={step} label={t(stepText)} />
      <Flex justify="between" align="center">
        <Text data-testid="step-label" size="2" aria-live="polite">
          {t(stepText)}
        </Text>
        {step === 'download' && <SpeedLabel action={action} />}
      </Flex>
      <SpokenPercentage action={action} step={step} />
    </Box>
  );
}

interface StepPartProps {
  action: StoreApi<InstallActionState>;
  step: InstallerStep;
}

function StepBar({ action, step, label }: StepPartProps & { label: string }) {
  const percentage = useStore(action, (state) => downloadPercentage(step, state.progress));
  return (
    <Progress
      data-testid="progress"
      size="3"
      my="1"
      value={percentage}
      aria-label={label}
      aria-valuetext={percentage === undefined ? undefined : `${percentage}%`}
    />
  );
}

function SpeedLabel({ action }: { action: StoreApi<InstallActionState> }) {
  const speed = useStore(action, (state) => state.progress?.transferSpeed ?? 0);
  return (
    <Flex align="center" gap="1">
      <LightningBoltIcon className="speed-icon" aria-hidden="true" />
      <Text data-testid="speed" size="2">
        {`${formatBytes(speed, 1)}/s`}
      </Text>
    </Flex>
  );
}

function SpokenPercentage({ action, step }: StepPartProps) {
  const tenth = useStore(action, (state) => {
    const percentage = downloadPercentage(step, state.progress);
    return percentage === undefined ? undefined : Math.floor(percentage / 10) * 10;
  });
  return (
    <span className="visually-hidden" aria-live="polite">
      {tenth === undefined ? '' : `${tenth}%`}
    </span>
  );
}
